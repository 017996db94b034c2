#include "proxy/admin/desktop_control.h"

#include "intercept/ca.h"
#include "intercept/key_store.h"
#include "intercept/launch.h"
#include "platform/process_list.h"
#include "proxy/listen/capture.h"

namespace kelp_proxy::admin {

namespace {

class SystemDesktop final : public DesktopControl {
 public:
  SystemDesktop(std::filesystem::path data_dir, std::function<kelp_config::KeyStorage()> key_storage)
      : data_dir_(std::move(data_dir)), key_storage_(std::move(key_storage)) {}

  kelp::expected<void, kelp_intercept::Error> setup() override {
    auto store = key_store();
    auto r = kelp_intercept::setup(data_dir_, *store);
    if (!r) return kelp::make_unexpected(r.error());
    return {};
  }
  kelp_intercept::CaStatus status() override { return kelp_intercept::status(data_dir_); }
  kelp::expected<void, kelp_intercept::Error> uninstall() override {
    auto store = key_store();
    return kelp_intercept::uninstall(data_dir_, *store);
  }
  kelp::expected<bool, kelp_intercept::Error> covers_chatgpt() override {
    auto store = key_store();
    return kelp_intercept::covers_chatgpt(data_dir_, *store);
  }
  kelp::expected<void, kelp_intercept::Error> open(std::string_view app, std::optional<std::uint16_t> port) override {
    namespace launch = kelp_intercept::launch;
    if (app == "claude") return port ? launch::open_through_proxy(*port, processes_) : launch::open_normally(processes_);
    if (app == "chatgpt") {
      if (!port) return launch::open_chatgpt_normally(processes_);
      return launch::open_chatgpt_through_proxy(*port, kelp_intercept::ca::cert_path(data_dir_), processes_);
    }
    return kelp::make_unexpected(kelp_intercept::Error::msg("unknown desktop app"));
  }
  void begin_capture(std::string_view app) override { (void)capture::begin_named_launch(data_dir_, app); }
  void end_capture() override { capture::end_launch(data_dir_); }
  std::optional<std::filesystem::path> capture_dir() override { return capture::current_dir(data_dir_); }

 private:
  std::unique_ptr<kelp_intercept::ca::SecretStore> key_store() const {
    return kelp_intercept::key_store_for(key_storage_(), data_dir_);
  }
  std::filesystem::path data_dir_;
  std::function<kelp_config::KeyStorage()> key_storage_;
  kelp_platform::ProcFsProcessList processes_;
};

}  // namespace

std::shared_ptr<DesktopControl> system_desktop(const kelp_config::Paths& paths,
                                               std::function<kelp_config::KeyStorage()> key_storage) {
  return std::make_shared<SystemDesktop>(paths.data_dir, std::move(key_storage));
}

}  // namespace kelp_proxy::admin
