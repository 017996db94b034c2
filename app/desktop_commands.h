#pragma once
// The desktop-interception commands of kelp-headless, what the settings window's administration
// service calls: "cert setup", "cert status", "cert remove", and "open claude|chatgpt
// [--normally]". Each prints one plain result to `out` and answers 0, or prints the error to
// `err` and answers 1 (2 for a command it does not know). Set-up and removal switch
// interception.enabled in config.yaml, and opening an app records it in interception.apps (and,
// through Kelp, the hosts it needs), so that a running kelp-headless takes the change from its
// configuration watcher. Each command holds the configuration folder's write lock
// (kelp_config::hold_write_lock) from reading the settings to its last write, so that two of them,
// or one and the running app's administration service, never interleave.
#include <iosfwd>
#include <span>
#include <string_view>

#include "config/paths.h"
#include "platform/process_list.h"

namespace kelp_app {

int run_desktop_command(const kelp_config::Paths& paths, std::span<const std::string_view> args,
                        kelp_platform::ProcessList& processes, std::ostream& out, std::ostream& err);

// Whether the arguments name one of these commands (their first word is "cert" or "open").
bool is_desktop_command(std::span<const std::string_view> args);

}  // namespace kelp_app
