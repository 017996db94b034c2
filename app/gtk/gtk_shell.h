#pragma once
// The desktop shell on GTK 3: one window with a WebKitGTK view of the settings front-end at
// kelp://app/, the page's IPC bridge (window.__KELP_IPC__), the Ayatana AppIndicator tray, the
// file and message dialogs and the clipboard. Built and driven on the GTK main thread; the
// Shell calls may come from any thread and are carried over to it.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/shell.h"

namespace kelp_app::gtk {

struct GtkOptions {
  // Serve the window's files from this folder instead of the program's (KELP_UI_DIR); the page's
  // console messages then go to standard output.
  std::optional<std::filesystem::path> ui_dir;
  // Where the tray's pictures are.
  std::filesystem::path icons;
};

class GtkShell final : public Shell {
 public:
  // After gtk_init. The window is created hidden; the tray is made by create_tray().
  explicit GtkShell(GtkOptions options);
  ~GtkShell() override;

  // Joins the shell to the app handle (the commands and the tray act through it).
  void attach(App& app);
  // The tray icon and its menu; false when it cannot be made.
  bool create_tray();
  // Runs the main loop until quit(); the exit code.
  int run();

  void emit(std::string_view event, std::string payload_json) override;
  void show_tray(const TrayView& view) override;
  void set_tray_visible(bool visible) override;
  void show_main() override;
  void quit(int code) override;
  void copy_text(std::string text) override;
  std::optional<std::filesystem::path> pick_file(std::string title) override;
  SaveChoice choose_save_path(std::string name) override;
  void notify(std::string title, std::string text) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelp_app::gtk
