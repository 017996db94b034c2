#pragma once
// Starting the desktop app's proxy: the configuration, the core, the one administration service
// of the process, the gateway's server task and the status forwarder; and the configuration
// watcher that applies outside edits and then the app settings.
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <variant>

#include "app/app_state.h"
#include "config/paths.h"
#include "config/watcher.h"

namespace kelp_app {

// The service over the started core, or the text saying why it did not start ("The
// configuration could not be loaded: {}", "The proxy could not start: {}"). The server task and
// the forwarder run on the app's task executor, detached. No admin API is served.
std::variant<Service, std::string> start_core(App& app, const kelp_config::Paths& paths);

// None when the watcher cannot start (logged: changes then need a restart).
std::optional<kelp_config::watch::Watcher> watch_config(App& app, const Service& service, const kelp_config::Paths& paths);

// The setup step after the shell exists: paths, browser host registration, core, watcher, the
// state registered with the app, the tray, the app settings. Whether the window is to be shown.
bool set_up(App& app, std::span<const std::string_view> args);

}  // namespace kelp_app
