#include "app/window.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "config/paths.h"
#include "platform/read_file.h"

namespace kelp_app {

namespace fs = std::filesystem;

bool show_at_start(std::span<const std::string_view> args, const kelp_config::AppSettings& settings) {
  const bool hidden = std::find(args.begin(), args.end(), std::string_view("--hidden")) != args.end();
  return !(hidden && settings.start_hidden && settings.show_tray_icon);
}

std::optional<std::chrono::milliseconds> reveal_after(TrayHost host, bool icon_shown) {
  if (!icon_shown) return std::chrono::milliseconds(0);
  switch (host) {
    case TrayHost::present: return std::nullopt;
    case TrayHost::absent: return kHostGrace;
    case TrayHost::unknown: return kHostAnswer;
  }
  return std::chrono::milliseconds(0);
}

CloseAction on_close(const kelp_config::AppSettings& settings, bool tray_host) {
  return settings.show_tray_icon && tray_host ? CloseAction::hide : CloseAction::exit;
}

bool first_close_notice(App& app) {
  auto state = app.state();
  if (state && state->notice_shown.exchange(true)) return false;
  const fs::path dir = app.places.app_data_dir;
  std::error_code ec;
  if (!dir.empty() && fs::exists(dir / kMarkerName, ec)) return false;
  app.shell.notify(std::string(kNoticeTitle), std::string(kNoticeText));
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    std::ofstream(dir / kMarkerName, std::ios::binary | std::ios::trunc);
  }
  return true;
}

void apply_app_settings(App& app, const kelp_config::AppSettings& settings) {
  auto state = app.state();
  // After a failed start the settings are the defaults, not the user's: the login item keeps
  // whatever the user chose when the configuration still loaded.
  const bool known = state && state->service();
  if (known && !app.places.autostart_file.empty()) {
    const auto on = login_item::is_on(app.places.autostart_file, app.places.executable);
    if (!on || *on != settings.start_at_login) {
      if (auto r = login_item::set(app.places.autostart_file, app.places.executable, settings.start_at_login); !r)
        spdlog::warn("could not change the login item (error: {})", r.error());
    }
  }
  app.shell.set_tray_visible(settings.show_tray_icon);
}

namespace login_item {

namespace {

// The path as one argument of a desktop entry's Exec key: quoted when it holds a reserved
// character, with the quoting's own escapes, and the backslashes doubled once more for the
// key's string value.
std::string exec_argument(const std::string& path) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  if (path.find_first_of(reserved) == std::string::npos) return path;
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string desktop_entry(const fs::path& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kelp\n"
         "Comment=Keeps sensitive data out of what your AI tools send\n"
         "Exec=" + exec_argument(executable.string()) + " --hidden\n"
         "Icon=com.kelp.app\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::optional<bool> is_on(const fs::path& file, const fs::path& executable) {
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    if (ec) return std::nullopt;
    return false;
  }
  auto text = kelp_platform::read_regular_file(file, 64 * 1024);
  if (!text) return std::nullopt;
  return *text == desktop_entry(executable);
}

kelp::expected<void, std::string> set(const fs::path& file, const fs::path& executable, bool on) {
  if (!on) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return kelp::unexpected(file.string() + ": " + ec.message());
    return {};
  }
  if (auto saved = kelp_config::save_file(file, desktop_entry(executable)); !saved)
    return kelp::unexpected(saved.error().message());
  return {};
}

}  // namespace login_item

}  // namespace kelp_app
