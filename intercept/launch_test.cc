#include "intercept/launch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "testing/fake_processes.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelp_intercept::launch {
namespace {

using kelp_platform::ProcessInfo;
using kelp_testing::FakeProcesses;

ProcessInfo process_with_env(std::string exe, std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
  ProcessInfo p = kelp_testing::process(std::move(exe), std::move(args));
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
}  // namespace kelp_intercept::launch


namespace kelp_intercept::launch {
namespace {

namespace fs = std::filesystem;
using kelp_testing::ScopedEnv;
using kelp_testing::TempDir;

// The real process list, narrowed to the processes of one test (their arguments name its
// folder), so that other programs on the machine never count.
class Within final : public kelp_platform::ProcessList {
 public:
  explicit Within(std::string mark) : mark_(std::move(mark)) {}
  kelp::expected<std::vector<ProcessInfo>, std::string> list() override {
    auto all = procfs_.list();
    if (!all) return all;
    std::erase_if(*all, [&](const ProcessInfo& p) {
      return std::none_of(p.arguments.begin(), p.arguments.end(),
                          [&](const std::string& a) { return a.find(mark_) != std::string::npos; });
    });
    return all;
  }
  std::vector<std::string> environment(const ProcessInfo& p) override { return procfs_.environment(p); }

 private:
  kelp_platform::ProcFsProcessList procfs_;
  std::string mark_;
};

// A fake desktop app: a script named like the app's executable that writes its arguments and
// environment beside `out`, and obeys SIGTERM unless `out`.ignore exists.
class FakeApp {
 public:
  FakeApp(const TempDir& dir, const std::string& executable)
      : out_(dir / ("run-" + executable)), bin_(dir / "bin" / executable) {
    fs::create_directories(bin_.parent_path());
    fs::create_directories(dir / "data/applications");
    kelp_testing::write_file(bin_,
                             "#!/bin/sh\n"
                             "out=\"$2\"\n"
                             "[ -e \"$out.ignore\" ] && trap '' TERM\n"
                             "env > \"$out.env\"\n"
                             "echo $$ > \"$out.pid\"\n"
                             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.tmp\"\n"
                             "mv \"$out.tmp\" \"$out.args\"\n"
                             "while :; do sleep 0.05; done\n");
    fs::permissions(bin_, fs::perms::owner_all);
    kelp_testing::write_file(dir / "data/applications" / (executable + ".desktop"),
                             "[Desktop Entry]\nType=Application\nName=" + executable + "\nExec=\"" + bin_.string() +
                                 "\" --log " + out_.string() + " %U\n");
  }
  ~FakeApp() {
    for (int pid : started_) ::kill(pid, SIGKILL);
  }

  // The arguments of the latest start (after the script's own path), once it has written them.
  std::vector<std::string> wait_for_start() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(args_file()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(args_file());
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    int pid = 0;
    std::ifstream(out_.string() + ".pid") >> pid;
    if (pid > 0) started_.push_back(pid);
    fs::remove(args_file());
    return args;
  }
  std::vector<std::string> environment() const {
    std::ifstream in(out_.string() + ".env");
    std::vector<std::string> env;
    for (std::string line; std::getline(in, line);) env.push_back(line);
    return env;
  }
  void ignore_sigterm() { kelp_testing::write_file(out_.string() + ".ignore", ""); }
  int last_pid() const { return started_.empty() ? 0 : started_.back(); }
  const fs::path& out() const { return out_; }

 private:
  std::string args_file() const { return out_.string() + ".args"; }
  fs::path out_, bin_;
  std::vector<int> started_;
};

bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

class LaunchTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv data_home_{"XDG_DATA_HOME", (dir_ / "data").string()};
  ScopedEnv data_dirs_{"XDG_DATA_DIRS", (dir_ / "none").string()};
  Within processes_{dir_.path().string()};
};

}  // namespace

TEST_F(LaunchTest, NotRunningStartsAtOnceThroughTheProxy) {
  FakeApp app(dir_, "claude-desktop");
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(open_through_proxy(8789, processes_));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // the field code is gone, the proxy flag comes last
  EXPECT_EQ(app.wait_for_start(), (std::vector<std::string>{"--log", app.out().string(), "--proxy-server=127.0.0.1:8789"}));
  EXPECT_EQ(::getsid(app.last_pid()), app.last_pid());  // a session of its own
  EXPECT_EQ(runs_without_proxy(*desktop_app("claude"), 8789, processes_), false);
  EXPECT_EQ(runs_without_proxy(*desktop_app("claude"), 9999, processes_), true);
  EXPECT_EQ(runs_without_proxy(*desktop_app("chatgpt"), 8789, processes_), std::nullopt);
}

TEST_F(LaunchTest, RunningAppIsQuitThenStartedAgain) {
  FakeApp app(dir_, "claude-desktop");
  ASSERT_TRUE(open_normally(processes_));
  EXPECT_EQ(app.wait_for_start(), (std::vector<std::string>{"--log", app.out().string()}));
  const int first = app.last_pid();
  EXPECT_EQ(runs_without_proxy(*desktop_app("claude"), 8789, processes_), true);

  auto r = open_through_proxy(8789, processes_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(app.wait_for_start().back(), "--proxy-server=127.0.0.1:8789");
  EXPECT_FALSE(alive(first));
  EXPECT_TRUE(alive(app.last_pid()));
}

TEST_F(LaunchTest, AppThatNeverQuitsIsNotStartedAgain) {
  FakeApp app(dir_, "claude-desktop");
  app.ignore_sigterm();
  ASSERT_TRUE(open_normally(processes_));
  app.wait_for_start();
  const int first = app.last_pid();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = open_through_proxy(8789, processes_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Claude was still running after 10s");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_TRUE(alive(first));
  EXPECT_FALSE(fs::exists(app.out().string() + ".args"));  // no second start
}

TEST_F(LaunchTest, ChatGptGetsTheProxyEnvironmentAndTheCaFiles) {
  FakeApp app(dir_, "chatgpt");
  kelp_testing::write_file(dir_ / "kelp-ca.pem", "CA PEM\n");
  ASSERT_TRUE(open_chatgpt_through_proxy(8790, dir_ / "kelp-ca.pem", processes_));
  EXPECT_EQ(app.wait_for_start().back(), "--proxy-server=127.0.0.1:8790");
  const auto env = app.environment();
  for (const std::string& want : std::vector<std::string>{
           "HTTPS_PROXY=http://127.0.0.1:8790", "HTTP_PROXY=http://127.0.0.1:8790", "ALL_PROXY=http://127.0.0.1:8790",
        "https_proxy=http://127.0.0.1:8790", "http_proxy=http://127.0.0.1:8790", "all_proxy=http://127.0.0.1:8790",
        "SSL_CERT_FILE=" + (dir_ / "kelp-ca-bundle.pem").string(),
        "CODEX_CA_CERTIFICATE=" + (dir_ / "kelp-ca.pem").string()}) {
    EXPECT_NE(std::find(env.begin(), env.end(), want), env.end()) << want;
  }
  // the bundle holds the system's roots, then the CA
  const std::string bundle = kelp_testing::read_file(dir_ / "kelp-ca-bundle.pem");
  EXPECT_TRUE(bundle.ends_with("CA PEM\n"));
  EXPECT_GT(bundle.size(), 1000u);
  EXPECT_EQ(runs_without_proxy(*desktop_app("chatgpt"), 8790, processes_), false);
}

TEST(ChatGptEnvironment, SixVariablesOrEightInOrder) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  const std::string p = "http://127.0.0.1:8789";
  const Env six = {{"HTTPS_PROXY", p}, {"HTTP_PROXY", p}, {"ALL_PROXY", p},
                   {"https_proxy", p}, {"http_proxy", p}, {"all_proxy", p}};
  EXPECT_EQ(chatgpt_proxy_environment(8789, std::nullopt), six);
  Env eight = six;
  eight.emplace_back("SSL_CERT_FILE", "/d/interception/kelp-ca-bundle.pem");
  eight.emplace_back("CODEX_CA_CERTIFICATE", "/d/interception/kelp-ca.pem");
  EXPECT_EQ(chatgpt_proxy_environment(8789, CaFiles{"/d/interception/kelp-ca.pem", "/d/interception/kelp-ca-bundle.pem"}),
            eight);
}

TEST(DesktopEntryExec, SplitsQuotesAndDropsFieldCodes) {
  using V = std::vector<std::string>;
  struct Case {
    const char* exec;
    std::optional<V> want;
  };
  const Case cases[] = {
      {"/opt/Claude/claude-desktop %U", V{"/opt/Claude/claude-desktop"}},
      {"claude-desktop --no-sandbox %u", V{"claude-desktop", "--no-sandbox"}},
      {"\"/opt/My Apps/Claude\" --flag=\"a b\"", V{"/opt/My Apps/Claude", "--flag=a b"}},
      {"\"/opt/x\\\"y\\\\z\"", V{"/opt/x\"y\\z"}},
      {"app 100%% %f %F %i %c %k", V{"app", "100%"}},
      {"  spaced   out  ", V{"spaced", "out"}},
      {"\"unclosed", std::nullopt},
      {"", std::nullopt},
      {"%U", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exec);
    EXPECT_EQ(parse_exec(c.exec), c.want);
  }
}

TEST_F(LaunchTest, DesktopEntriesFoundByTheirExecProgram) {
  const fs::path home_apps = dir_ / "data/applications", sys_apps = dir_ / "sys/applications";
  ScopedEnv dirs("XDG_DATA_DIRS", (dir_ / "sys").string());
  fs::create_directories(home_apps);
  fs::create_directories(sys_apps / "vendor");
  kelp_testing::write_file(home_apps / "a-no-exec.desktop", "[Desktop Entry]\nName=Claude\nTryExec=claude-desktop\n");
  kelp_testing::write_file(home_apps / "b-other.desktop", "[Desktop Entry]\nExec=/usr/bin/claude-desktop-helper\n");
  kelp_testing::write_file(home_apps / "c-bad.desktop", "[Desktop Entry]\nExec=\"/opt/claude-desktop\n");
  kelp_testing::write_file(home_apps / "d-action.desktop",
                           "[Desktop Entry]\nExec=/usr/bin/true\n[Desktop Action x]\nExec=/opt/Claude/claude-desktop\n");
  {
    auto none = find_desktop_entry(*desktop_app("claude"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "Claude is not installed: no desktop entry runs claude-desktop or Claude");
  }
  kelp_testing::write_file(sys_apps / "vendor/claude.desktop", "[Desktop Entry]\nExec=/opt/Claude/Claude %U\n");
  auto found = find_desktop_entry(*desktop_app("claude"));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->command, std::vector<std::string>{"/opt/Claude/Claude"});
  // the user's own entries come first
  kelp_testing::write_file(home_apps / "e-claude.desktop", "[Desktop Entry]\nExec = /home/me/claude-desktop\n");
  found = find_desktop_entry(*desktop_app("claude"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->file, home_apps / "e-claude.desktop");
  EXPECT_FALSE(find_desktop_entry(*desktop_app("chatgpt")));
}

// A program of the app's name that another user runs (root may signal it) is not the app: it is
// neither stopped nor waited for, and the app starts at once.
TEST_F(LaunchTest, AnotherUsersProgramOfTheSameNameIsLeftAlone) {
  FakeApp app(dir_, "chatgpt");
  pid_t other = ::fork();
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(other, 0);
  kelp_testing::FakeProcesses fake;
  fake.processes = {kelp_testing::process("/usr/local/bin/chatgpt")};
  fake.processes[0].pid = other;
  fake.processes[0].uid = ::getuid() + 1;
  auto r = relaunch(*desktop_app("chatgpt"), std::nullopt, {}, fake, Timing{std::chrono::milliseconds(10), std::chrono::milliseconds(200)});
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0);  // not signalled: it still runs
  EXPECT_EQ(app.wait_for_start(), (std::vector<std::string>{"--log", app.out().string()}));
  auto mains = main_processes(*desktop_app("chatgpt"), fake);
  ASSERT_TRUE(mains);
  EXPECT_TRUE(mains->empty());
  EXPECT_EQ(runs_without_proxy(*desktop_app("chatgpt"), 8789, fake), std::nullopt);
  // the same process as this user's is the app
  fake.processes[0].uid = ::getuid();
  EXPECT_EQ(runs_without_proxy(*desktop_app("chatgpt"), 8789, fake), true);
  fake.processes[0].uid = std::nullopt;  // unreadable: not known to be ours
  EXPECT_EQ(runs_without_proxy(*desktop_app("chatgpt"), 8789, fake), std::nullopt);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

TEST_F(LaunchTest, NothingIsQuitWhenTheAppCannotBeStartedAgain) {
  kelp_testing::FakeProcesses fake;
  fake.processes = {kelp_testing::process("/opt/Claude/claude-desktop")};
  fake.processes[0].pid = 999999;
  auto r = open_normally(fake);
  ASSERT_FALSE(r);
  EXPECT_EQ(fake.calls, 0);
  fake.fail = true;
  FakeApp app(dir_, "claude-desktop");
  EXPECT_EQ(open_normally(fake).error().message(), "/proc: Permission denied");
}

}  // namespace kelp_intercept::launch
