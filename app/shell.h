#pragma once
// What the app's logic asks of the desktop shell (the window, the tray, dialogs, the clipboard,
// events to the page). The GTK program implements it; the tests use a recording stand-in. Every
// call may come from any thread: the shell carries it over to its own.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelp_app {

enum class TrayIcon { protecting, watching, off, error };

// Everything the tray shows, computed from the state (tray::view).
struct TrayView {
  std::string status_text;  // the status line; the indicator's title
  TrayIcon icon = TrayIcon::protecting;
  std::string tooltip;             // "Kelp: {status}"
  std::string status_item;         // the menu's first entry
  bool status_enabled = false;     // clickable while a desktop app can be reopened through Kelp
  bool redact_checked = false, audit_checked = false, off_checked = false;
  bool modes_enabled = false;
  friend bool operator==(const TrayView&, const TrayView&) = default;
};

// The file-save dialog's answer.
struct SaveChoice {
  bool cancelled = true;
  std::filesystem::path path;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // An event to the page: "status" with a view's JSON, "config-changed" with "null".
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  virtual void show_tray(const TrayView& view) = 0;
  virtual void set_tray_visible(bool visible) = 0;
  virtual void show_main() = 0;
  virtual void quit(int code) = 0;
  virtual void copy_text(std::string text) = 0;
  // The modal dialogs: block the calling thread (never the shell's own) until they close.
  // None when cancelled.
  virtual std::optional<std::filesystem::path> pick_file(std::string title) = 0;
  virtual SaveChoice choose_save_path(std::string name) = 0;
  // A message box that does not wait for its answer.
  virtual void notify(std::string title, std::string text) = 0;
};

}  // namespace kelp_app
