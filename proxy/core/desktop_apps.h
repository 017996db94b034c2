#pragma once
// The desktop chat apps Kelp drives, and whether one runs without the interception proxy.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/process_list.h"

namespace kelp_proxy {

struct DesktopApp {
  std::string_view name;         // as written in interception.apps: "claude", "chatgpt"
  std::string_view bundle_id;    // the macOS bundle id
  std::string_view app_name;     // "Claude", "ChatGPT"
  // The file names of the app's main executable on Linux; a process is the app's when its
  // executable, its first argument or its short name carries one of them.
  std::span<const std::string_view> executables;
};

// The app of a name in interception.apps (exact, case-sensitive), or none for any other name.
const DesktopApp* desktop_app(std::string_view name);

// Whether the app runs without the interception proxy on `port`: none when the process list
// cannot be read or no main process of the app runs (Chromium helper processes, started with
// "--type=...", do not count); false when a main process was started through the proxy, either
// with the argument "--proxy-server=127.0.0.1:{port}" or with HTTPS_PROXY (or https_proxy) naming
// 127.0.0.1:{port}, the two ways the apps are relaunched; true otherwise.
std::optional<bool> runs_without_proxy(const DesktopApp& app, std::uint16_t port,
                                       kelp_platform::ProcessList& processes);

}  // namespace kelp_proxy
