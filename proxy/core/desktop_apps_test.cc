#include "proxy/core/desktop_apps.h"

#include <gtest/gtest.h>

#include "proxy/core/core_test_fixture.h"

namespace kelp_proxy {
namespace {

using kelp_platform::ProcessInfo;
using test_support::FakeProcesses;

ProcessInfo process_with_env(std::string exe, std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
  ProcessInfo p = test_support::process(std::move(exe), std::move(args));
  p.environment = std::move(env);
  return p;
}

TEST(DesktopApps, KnownNamesOnly) {
  ASSERT_TRUE(desktop_app("claude"));
  EXPECT_EQ(desktop_app("claude")->bundle_id, "com.anthropic.claudefordesktop");
  ASSERT_TRUE(desktop_app("chatgpt"));
  EXPECT_EQ(desktop_app("chatgpt")->app_name, "ChatGPT");
  EXPECT_FALSE(desktop_app("Claude"));
  EXPECT_FALSE(desktop_app("cursor"));
}

TEST(DesktopApps, RunsWithoutProxy) {
  const DesktopApp& claude = *desktop_app("claude");
  struct Case {
    const char* name;
    std::vector<ProcessInfo> processes;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"not running", {process_with_env("/usr/bin/bash")}, std::nullopt},
      {"only a helper", {process_with_env("/usr/lib/claude-desktop/claude-desktop", {"--type=renderer"})}, std::nullopt},
      {"without the proxy", {process_with_env("/usr/lib/claude-desktop/claude-desktop")}, true},
      {"with the proxy argument",
       {process_with_env("/usr/lib/claude-desktop/claude-desktop", {"--proxy-server=127.0.0.1:8789"})},
       false},
      {"proxy on another port", {process_with_env("/usr/lib/claude-desktop/claude-desktop", {"--proxy-server=127.0.0.1:9999"})},
       true},
      {"one main process through the proxy is enough",
       {process_with_env("/opt/Claude/Claude"), process_with_env("/opt/Claude/Claude", {"--proxy-server=127.0.0.1:8789"})},
       false},
      {"helper with the proxy does not count",
       {process_with_env("/opt/Claude/Claude"), process_with_env("/opt/Claude/Claude", {"--type=gpu", "--proxy-server=127.0.0.1:8789"})},
       true},
      {"relaunched with the proxy in its environment",
       {process_with_env("/opt/Claude/Claude", {}, {"HTTPS_PROXY=http://127.0.0.1:8789"})},
       false},
      {"lower-case variable", {process_with_env("/opt/Claude/Claude", {}, {"https_proxy=127.0.0.1:8789/"})}, false},
      {"another proxy in the environment", {process_with_env("/opt/Claude/Claude", {}, {"HTTPS_PROXY=http://10.0.0.1:8789"})},
       true},
      {"ChatGPT does not count for Claude", {process_with_env("/opt/ChatGPT/ChatGPT")}, std::nullopt},
  };
  for (const Case& c : cases) {
    FakeProcesses fake;
    fake.processes = c.processes;
    EXPECT_EQ(runs_without_proxy(claude, 8789, fake), c.want) << c.name;
  }
  FakeProcesses unreadable;
  unreadable.fail = true;
  EXPECT_EQ(runs_without_proxy(claude, 8789, unreadable), std::nullopt);
}

}  // namespace
}  // namespace kelp_proxy
