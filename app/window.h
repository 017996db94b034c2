#pragma once
// The window's life cycle and the app settings: whether the window shows at start, what closing
// it does, the one-time notice on the first close, the login item, and applying the `app`
// section of the settings.
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "config/settings.h"
#include "platform/expected.h"

namespace kelp_app {

// Whether the window is shown at start: always, unless "--hidden" is among the arguments while
// `start_hidden` and `show_tray_icon` are both on. Hidden, it stays so only while a tray host
// shows the icon (reveal_after).
bool show_at_start(std::span<const std::string_view> args, const kelp_config::AppSettings& settings);

// What the desktop knows of a tray host (a StatusNotifier watcher that took the icon): not yet
// answered, showing the icon, or none (absent at start, or gone since).
enum class TrayHost { unknown, present, absent };

// How long a hidden window waits before it is shown because nothing else would reach the app;
// none while the icon is shown by a host. A host that is missing gets a moment to appear (at
// login the panel may start after Kelp); one that never answers, a longer one.
inline constexpr std::chrono::milliseconds kHostGrace{3000};
inline constexpr std::chrono::milliseconds kHostAnswer{30000};
std::optional<std::chrono::milliseconds> reveal_after(TrayHost host, bool icon_shown);

enum class CloseAction { hide, exit };
// Closing hides the window only while the tray icon is on and a tray host shows it; otherwise
// the app ends, as it does without the icon.
CloseAction on_close(const kelp_config::AppSettings& settings, bool tray_host);

inline constexpr std::string_view kNoticeTitle = "Kelp is still running";
inline constexpr std::string_view kNoticeText =
    "Kelp is still running in the tray, so your clients keep working. Click its icon to open this window "
    "again, or choose Quit from its menu to stop the proxy.";

// Shows the notice (through the shell, not waiting) unless it was shown in this run or the marker
// file says it was shown before; then writes the marker. Whether it was shown.
bool first_close_notice(App& app);

// Applies the app settings: the login item (left as it is after a failed start, when the
// settings are only the defaults), then the tray icon's visibility. Any thread.
void apply_app_settings(App& app, const kelp_config::AppSettings& settings);

namespace login_item {

// The autostart entry that starts `executable` with "--hidden".
std::string desktop_entry(const std::filesystem::path& executable);
// Whether `file` is our entry for `executable`; none when it cannot be read.
std::optional<bool> is_on(const std::filesystem::path& file, const std::filesystem::path& executable);
// Writes or removes the entry; the error is the text to log.
kelp::expected<void, std::string> set(const std::filesystem::path& file, const std::filesystem::path& executable, bool on);

}  // namespace login_item

}  // namespace kelp_app
