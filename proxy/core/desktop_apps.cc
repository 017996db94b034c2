#include "proxy/core/desktop_apps.h"

#include <algorithm>
#include <array>
#include <string>

namespace kelp_proxy {

namespace {

constexpr std::array<std::string_view, 2> kClaudeExecutables = {"claude-desktop", "Claude"};
constexpr std::array<std::string_view, 2> kChatGptExecutables = {"chatgpt", "ChatGPT"};

const std::array<DesktopApp, 2> kApps = {{
    {"claude", "com.anthropic.claudefordesktop", "Claude", kClaudeExecutables},
    {"chatgpt", "com.openai.codex", "ChatGPT", kChatGptExecutables},
}};

std::string_view file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_app(const DesktopApp& app, const kelp_platform::ProcessInfo& p) {
  const std::string exe = p.executable.string();
  const std::string_view argv0 = p.arguments.empty() ? std::string_view() : file_name(p.arguments.front());
  return std::any_of(app.executables.begin(), app.executables.end(), [&](std::string_view name) {
    return file_name(exe) == name || argv0 == name || p.name == name;
  });
}

bool is_helper(const kelp_platform::ProcessInfo& p) {
  return std::any_of(p.arguments.begin(), p.arguments.end(),
                     [](const std::string& a) { return a.starts_with("--type="); });
}

bool through_proxy(const kelp_platform::ProcessInfo& p, std::uint16_t port) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::string flag = "--proxy-server=" + address;
  if (std::find(p.arguments.begin(), p.arguments.end(), flag) != p.arguments.end()) return true;
  return std::any_of(p.environment.begin(), p.environment.end(), [&](const std::string& e) {
    for (std::string_view var : {"HTTPS_PROXY=", "https_proxy="}) {
      if (!e.starts_with(var)) continue;
      std::string_view value = std::string_view(e).substr(var.size());
      if (value.starts_with("http://")) value.remove_prefix(7);
      if (value.ends_with("/")) value.remove_suffix(1);
      if (value == address) return true;
    }
    return false;
  });
}

}  // namespace

const DesktopApp* desktop_app(std::string_view name) {
  for (const DesktopApp& app : kApps)
    if (app.name == name) return &app;
  return nullptr;
}

std::optional<bool> runs_without_proxy(const DesktopApp& app, std::uint16_t port,
                                       kelp_platform::ProcessList& processes) {
  auto list = processes.list();
  if (!list) return std::nullopt;
  bool running = false;
  for (const kelp_platform::ProcessInfo& p : *list) {
    if (!is_app(app, p) || is_helper(p)) continue;
    running = true;
    if (through_proxy(p, port)) return false;
  }
  if (!running) return std::nullopt;
  return true;
}

}  // namespace kelp_proxy
