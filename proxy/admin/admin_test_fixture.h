#pragma once
// An administration service over a core on a temporary directory with its real files (config.yaml
// and rules.yaml written first and loaded back, as at start), vault and activity log; the desktop
// apps and the certificate authority behind a fake that records what it was asked.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/patch.h"
#include "config/rules_store.h"
#include "proxy/admin/admin_service.h"
#include "proxy/core/core_test_fixture.h"
#include "text/json.h"

namespace kelp_proxy::admin::test_support {

class FakeDesktop final : public DesktopControl {
 public:
  kelp_intercept::CaStatus ca{true, false, false, std::nullopt, "No certificate yet. Set one up to intercept Claude or ChatGPT."};
  bool covers = true;
  std::optional<kelp_intercept::Error> fail;  // every call fails with it
  std::vector<std::string> calls;
  std::optional<std::filesystem::path> current_capture;
  // Called inside setup and uninstall with the call's name, to look at what holds meanwhile.
  std::function<void(std::string_view)> during;

  kelp::expected<void, kelp_intercept::Error> setup() override {
    calls.push_back("setup");
    if (during) during("setup");
    if (fail) return kelp::make_unexpected(*fail);
    ca = {true, true, true, "Kelp Local CA", "Certificate is installed and trusted for SSL."};
    return {};
  }
  kelp_intercept::CaStatus status() override { return ca; }
  kelp::expected<void, kelp_intercept::Error> uninstall() override {
    calls.push_back("uninstall");
    if (during) during("uninstall");
    if (fail) return kelp::make_unexpected(*fail);
    ca = {};
    ca.message = "No certificate yet. Set one up to intercept Claude or ChatGPT.";
    return {};
  }
  kelp::expected<bool, kelp_intercept::Error> covers_chatgpt() override {
    if (fail) return kelp::make_unexpected(*fail);
    return covers;
  }
  kelp::expected<void, kelp_intercept::Error> open(std::string_view app, std::optional<std::uint16_t> port) override {
    calls.push_back("open " + std::string(app) + (port ? " " + std::to_string(*port) : std::string(" normally")));
    if (fail) return kelp::make_unexpected(*fail);
    return {};
  }
  void begin_capture(std::string_view app) override { calls.push_back("capture " + std::string(app)); }
  void end_capture() override { calls.push_back("end capture"); }
  std::optional<std::filesystem::path> capture_dir() override { return current_capture; }
};

struct AdminFixture {
  kelp_proxy::test_support::CoreFixture f;
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<Core> core;
  std::shared_ptr<AdminService> admin;

  // `policy`: the policy file's text, when there is one.
  explicit AdminFixture(kelp_config::Settings s = kelp_proxy::test_support::CoreFixture::settings(),
                        std::optional<std::string> policy = std::nullopt, AdminOptions options = {},
                        std::function<void(CoreOptions&)> more = nullptr) {
    std::filesystem::create_directories(f.paths.config_dir);
    if (policy) write(f.paths.policy_file, *policy);
    EXPECT_TRUE(kelp_config::save_settings(f.paths, s));
    auto loaded = kelp_config::load(f.paths);
    if (!loaded) {
      ADD_FAILURE() << loaded.error().message();
      return;
    }
    CoreOptions o = f.options();
    if (more) more(o);
    auto started = Core::start(f.paths, std::move(*loaded), std::move(o));
    if (!started) {
      ADD_FAILURE() << started.error().message();
      return;
    }
    core = *started;
    if (!options.desktop) options.desktop = desktop;
    admin = std::make_shared<AdminService>(core, std::move(options));
  }

  static void write(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string settings_file() const { return kelp_testing::read_file(f.paths.settings_file()); }
  std::string rules_file() const { return kelp_testing::read_file(f.paths.rules_file()); }
  static boost::json::value json(std::string_view text) { return kelp_text::json::parse(text).value(); }
};

}  // namespace kelp_proxy::admin::test_support
