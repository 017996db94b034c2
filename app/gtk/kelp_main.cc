// kelp: the desktop app, a tray app with its settings window. Started by a browser for the Kelp
// extension (an argument "chrome-extension://..."), it is the native-messaging host instead and
// writes nothing but native-messaging frames. "--hidden" (the login item's) keeps the window
// hidden while the tray icon is on, start_hidden is on and a tray host shows the icon; with no
// host (none at start, or gone later) the window is shown. Without a display it says to use
// kelp-headless and exits 1. KELP_LOG sets the log filter, as for kelp-headless.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <iostream>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/gtk/gtk_shell.h"
#include "app/headless.h"
#include "app/single_instance.h"
#include "app/start.h"
#include "app/tray.h"
#include "config/paths.h"
#include "proxy/bridge/native_host.h"
#include "platform/cores.h"
#include "platform/memory_reuse.h"
#include "proxy/http/runtime.h"

namespace {

namespace fs = std::filesystem;

// The tray's pictures: installed beside the program's share folder, or in the build folder.
fs::path icon_folder(const fs::path& executable) {
  const fs::path installed = executable.parent_path().parent_path() / "share" / "kelp" / "icons";
  std::error_code ec;
  if (fs::is_directory(installed, ec)) return installed;
  return executable.parent_path() / "icons";
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv, argv + argc);
  if (kelp_proxy::native_host::is_launch(args)) {
    auto served = kelp_proxy::native_host::run(kelp_config::Paths::from_env());
    if (!served) std::cerr << "native host: " << served.error() << std::endl;
    return 0;
  }
  kelp_app::setup_logging();
  spdlog::debug("starting");
  // The gateway here serves the same bodies as kelp-headless's, so it keeps the same allocator
  // settings (before GTK starts its own threads).
  kelp_platform::keep_freed_memory_for_reuse();
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "Kelp's window needs a graphical session, and none was found. To run Kelp without one, use kelp-headless."
              << std::endl;
    return 1;
  }
  const kelp_config::Paths paths = kelp_config::Paths::from_env();
  const fs::path instance_dir = kelp_app::SingleInstance::folder(paths.data_dir);
  kelp_app::Places places = kelp_app::Places::from_env();

  kelp_app::gtk::GtkOptions options;
  if (auto dir = kelp_config::env_var("UI_DIR")) options.ui_dir = fs::path(*dir);
  options.icons = icon_folder(places.executable);

  // The first start owns the lock; a later one asks it to show its window and ends.
  // Asked from the instance's own thread, possibly while the window is still being built.
  std::atomic<kelp_app::gtk::GtkShell*> showing{nullptr};
  auto instance = kelp_app::SingleInstance::claim(instance_dir, [&showing] {
    if (auto* s = showing.load()) s->show_main();
  });
  if (!instance) {
    if (kelp_app::SingleInstance::taken(instance_dir)) {
      if (kelp_app::SingleInstance::ask_to_show(instance_dir, std::chrono::seconds(2))) return 0;
      std::cerr << "Another Kelp is running but does not answer." << std::endl;
      return 1;
    }
    spdlog::warn("could not make sure Kelp runs once (error: {})", instance.error());
  }

  auto runtime = std::make_unique<kelp_proxy::Runtime>(std::max(2u, kelp_platform::usable_cores()), 4);
  auto shell = std::make_unique<kelp_app::gtk::GtkShell>(options);
  showing = shell.get();
  spdlog::debug("window built");
  int code = 0;
  {
    kelp_app::App app(*shell, std::move(places), runtime->executor(), runtime->blocking());
    shell->attach(app);
    if (!shell->create_tray()) {
      std::cerr << "Kelp could not create its tray icon." << std::endl;
      return 1;
    }
    // Stopped by the session or a terminal: end as "Quit Kelp" does, so the activity log is written.
    for (int sig : {SIGINT, SIGTERM})
      g_unix_signal_add(sig, [](gpointer s) -> gboolean {
        static_cast<kelp_app::gtk::GtkShell*>(s)->quit(0);
        return G_SOURCE_CONTINUE;
      }, shell.get());
    if (kelp_app::set_up(app, args)) shell->show_main();
    spdlog::debug("set up");
    code = shell->run();
    spdlog::info("exiting");
    // The tasks first (the forwarder, the gateway and what it started), then the watcher and the
    // core, whose activity log writes what is still queued.
    kelp_app::tray::stop_forwarding(app);
    runtime->stop();
    runtime->join();
    runtime.reset();
    app.set_state(nullptr);
  }
  instance = kelp::unexpected(std::string());
  showing = nullptr;
  shell.reset();
  return code;
}
