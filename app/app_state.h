#pragma once
// The desktop app's state and its handle. `AppState` holds, for the life of the process, the
// administration service over the started core, or the sentence saying why the core did not
// start; the configuration watcher; and whether the first-close notice was shown in this run.
// `App` is what every hook, tray handler and IPC command is given: the shell (window, tray,
// dialogs, events), the places the shell keeps its own files, the async runtime's executors, and
// the state once the setup step has registered it.
#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "app/shell.h"
#include "config/settings.h"
#include "config/watcher.h"
#include "platform/holder.h"

namespace kelp_proxy::admin {
class AdminService;
}

namespace kelp_app {

using Service = std::shared_ptr<kelp_proxy::admin::AdminService>;

class AppState {
 public:
  // The service, or the start-up error text.
  explicit AppState(std::variant<Service, std::string> core) : core_(std::move(core)) {}

  // None after a failed start.
  const Service* service() const { return std::get_if<Service>(&core_); }
  // The start-up error text; none when the core runs.
  const std::string* startup_error() const { return std::get_if<std::string>(&core_); }

  // The app section of the configuration running now; the defaults after a failed start.
  kelp_config::AppSettings app_settings() const;

  void keep_watcher(std::optional<kelp_config::watch::Watcher> w) {
    std::lock_guard lock(watcher_mu_);
    watcher_.reset();
    if (w) watcher_.emplace(std::move(*w));
  }
  bool watching() const {
    std::lock_guard lock(watcher_mu_);
    return watcher_.has_value();
  }

  mutable std::atomic<bool> notice_shown{false};

 private:
  const std::variant<Service, std::string> core_;
  mutable std::mutex watcher_mu_;
  std::optional<kelp_config::watch::Watcher> watcher_;
};

// Where the desktop shell keeps what is its own (not Kelp's configuration).
struct Places {
  // The login item: "$XDG_CONFIG_HOME/autostart/com.kelp.app.desktop".
  std::filesystem::path autostart_file;
  // The per-application data folder holding the first-close marker: "$XDG_DATA_HOME/com.kelp.app";
  // empty when it cannot be found.
  std::filesystem::path app_data_dir;
  // The program the login item starts.
  std::filesystem::path executable;

  // From XDG_CONFIG_HOME, XDG_DATA_HOME and HOME, and /proc/self/exe.
  static Places from_env();
};

inline constexpr std::string_view kAppId = "com.kelp.app";
inline constexpr std::string_view kMarkerName = "close-notice-shown";

class App {
 public:
  App(Shell& shell, Places places, boost::asio::any_io_executor tasks, boost::asio::any_io_executor blocking)
      : shell(shell), places(std::move(places)), tasks(std::move(tasks)), blocking(std::move(blocking)) {}

  Shell& shell;
  const Places places;
  const boost::asio::any_io_executor tasks;     // asynchronous commands, the forwarder
  const boost::asio::any_io_executor blocking;  // interception actions, desktop-app reopening

  // Set when the app ends: the background tasks of the shell finish.
  void stop() { stopping_ = true; }
  bool stopping() const { return stopping_; }

  // Registered once by the setup step; null before.
  void set_state(std::shared_ptr<const AppState> s) { state_.store(std::move(s)); }
  std::shared_ptr<const AppState> state() const { return state_.load(); }

 private:
  kelp::Holder<AppState> state_;
  std::atomic<bool> stopping_{false};
};

}  // namespace kelp_app
