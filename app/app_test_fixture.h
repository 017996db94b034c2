#pragma once
// The app's logic over a recording shell: an administration service on a temporary core (or a
// failed start with its text), a runtime for the asynchronous commands, and the app handle.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/commands.h"
#include "app/shell.h"
#include "app/tray.h"
#include "proxy/admin/admin_test_fixture.h"
#include "proxy/http/runtime.h"
#include "testing/temp_dir.h"

namespace kelp_app::test_support {

class RecordingShell final : public Shell {
 public:
  struct Event {
    std::string name;
    std::string payload;
    std::chrono::steady_clock::time_point at;
  };

  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mu);
    events.push_back({std::string(event), std::move(payload), std::chrono::steady_clock::now()});
  }
  void show_tray(const TrayView& view) override {
    std::lock_guard lock(mu);
    tray.push_back(view);
  }
  void set_tray_visible(bool visible) override {
    std::lock_guard lock(mu);
    tray_visible.push_back(visible);
  }
  void show_main() override { ++shown; }
  void quit(int code) override { quit_code = code; }
  void copy_text(std::string text) override { clipboard = std::move(text); }
  std::optional<std::filesystem::path> pick_file(std::string title) override {
    if (while_open) while_open();
    std::lock_guard lock(mu);
    titles.push_back(std::move(title));
    return picked;
  }
  SaveChoice choose_save_path(std::string name) override {
    if (while_open) while_open();
    std::lock_guard lock(mu);
    titles.push_back(std::move(name));
    return save;
  }
  void notify(std::string title, std::string text) override {
    std::lock_guard lock(mu);
    notices.push_back(title + "|" + text);
  }

  std::vector<Event> events_copy() {
    std::lock_guard lock(mu);
    return events;
  }

  std::mutex mu;
  std::vector<Event> events;
  std::vector<TrayView> tray;
  std::vector<bool> tray_visible;
  std::vector<std::string> titles, notices;
  std::atomic<int> shown{0};
  std::optional<int> quit_code;
  std::string clipboard;
  std::optional<std::filesystem::path> picked;
  SaveChoice save;
  // Runs while a dialog is open, on the thread that waits for it: the user taking their time.
  std::function<void()> while_open;
};

// One reply, waited for.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<commands::Reply> reply;
  std::thread::id thread;
  commands::Respond respond() {
    return [this](commands::Reply r) {
      std::lock_guard lock(mu);
      reply = std::move(r);
      thread = std::this_thread::get_id();
      cv.notify_all();
    };
  }
  commands::Reply get() {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return reply.has_value(); })) return {false, "\"no reply\""};
    return *reply;
  }
};

struct AppFixture {
  kelp_testing::TempDir shell_dir;
  RecordingShell shell;
  kelp_proxy::Runtime runtime{2, 2};
  App app{shell,
          Places{shell_dir / "autostart" / "com.kelp.app.desktop", shell_dir / "data" / "com.kelp.app", "/opt/kelp/kelp"},
          runtime.executor(), runtime.blocking()};
  std::optional<kelp_proxy::admin::test_support::AdminFixture> admin;

  // A running service over settings `s` (and a policy text).
  explicit AppFixture(kelp_config::Settings s = kelp_proxy::test_support::CoreFixture::settings(),
                      std::optional<std::string> policy = std::nullopt) {
    kelp_proxy::admin::AdminOptions options;
    options.tasks = runtime.executor();
    options.blocking = runtime.blocking();
    admin.emplace(std::move(s), std::move(policy), std::move(options));
    app.set_state(std::make_shared<AppState>(admin->admin));
  }
  // A start that failed with `text`.
  explicit AppFixture(std::string text) { app.set_state(std::make_shared<AppState>(std::move(text))); }
  ~AppFixture() {
    tray::stop_forwarding(app);
    runtime.stop();
    runtime.join();
  }

  commands::Reply call(std::string_view name, std::string_view args = "{}") {
    Waiter w;
    commands::dispatch(app, name, kelp_text::json::parse(args).value(), w.respond());
    return w.get();
  }
};

}  // namespace kelp_app::test_support
