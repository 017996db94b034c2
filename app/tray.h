#pragma once
// The tray: what it shows for a state (the status line, the icon, the menu's check marks), the
// menu's actions, reopening a desktop chat app that runs without Kelp, and the status
// forwarder that keeps the window and the tray current.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/shell.h"

namespace kelp_proxy::admin {
struct StatusView;
}

namespace kelp_app::tray {

// The menu's entries, in order ("" for a separator).
struct Entry {
  std::string_view id;
  std::string_view label;
  bool check = false;
  bool enabled = true;
};
inline constexpr Entry kMenu[] = {
    {"status", "Starting…", false, false},
    {"", "", false, false},
    {"open", "Open Kelp"},
    {"", "", false, false},
    {"mode-label", "Mode", false, false},
    {"mode-redact", "Redact", true},
    {"mode-audit", "Audit only", true},
    {"mode-off", "Off", true},
    {"", "", false, false},
    {"copy-anthropic", "Copy Anthropic endpoint"},
    {"copy-openai", "Copy OpenAI endpoint"},
    {"", "", false, false},
    {"quit", "Quit Kelp"},
};

// What the tray shows: after a failed start (`startup_error`), or for a status view. The mode
// entries can be used only with a status and an unlocked mode.
TrayView view(const std::string* startup_error, const kelp_proxy::admin::StatusView* status, bool mode_locked);
// The same for the state as it is now.
TrayView view(const AppState& state);

// The first desktop app running without Kelp: its name and display name ("ChatGPT" for
// "chatgpt", "Claude" for any other).
struct Unprotected {
  std::string name;
  std::string display;
};
std::optional<Unprotected> unprotected_app(const kelp_proxy::admin::StatusView& status);

// Recomputes the tray from the registered state; nothing before the state exists.
void refresh(App& app);

// A menu entry chosen by the user (on the shell's thread).
void on_menu(App& app, std::string_view id);

// Quits `name` and opens it again through Kelp, on the blocking pool; a failure is logged.
void reopen_unprotected(App& app, std::string name, Service service);

struct ForwardTiming {
  std::chrono::milliseconds pause{500};
};

// The status forwarder: the "status" event and a tray refresh at once, then after each change of
// the core's status, at most one every `pause`, changes during the pause folded into one. Ends
// when the core's status channel closes, the service is gone or the app stops. While it waits it
// holds no reference to the service, so the core can go.
boost::asio::awaitable<void> forward_status(App& app, std::weak_ptr<kelp_proxy::admin::AdminService> service,
                                            ForwardTiming timing = {});
// Ends the forwarder: wakes it with the app marked as stopping.
void stop_forwarding(App& app);

}  // namespace kelp_app::tray
