// A real client of the NSS database: Debian's Chromium, started as the Claude app through its
// desktop entry (a wrapper named like the app), loads a page served under a leaf of the set-up
// CA and refuses one served under a leaf outside the CA's name constraints.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "intercept/launch.h"
#include "intercept/setup.h"
#include "intercept/test_support.h"
#include "platform/command.h"
#include "testing/fake_processes.h"
#include "testing/free_port.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelp_intercept {
namespace {

namespace fs = std::filesystem;
using kelp_testing::ScopedEnv;

class BrowserTrust : public ::testing::Test {
 protected:
  kelp_testing::TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path().string()};
  ScopedEnv tmp_{"TMPDIR", dir_.path().string()};
  ScopedEnv data_home_{"XDG_DATA_HOME", (dir_ / "share").string()};
  ScopedEnv data_dirs_{"XDG_DATA_DIRS", (dir_ / "none").string()};
  std::vector<int> servers_;

  ~BrowserTrust() override {
    for (int pid : servers_) ::kill(pid, SIGTERM);
  }

  // An HTTPS server on loopback under a fresh leaf for `host`; answers its port.
  std::uint16_t serve(const ca::Authority& a, const std::string& host) {
    auto leaf = a.sign_leaf(host);
    EXPECT_TRUE(leaf);
    write_text(dir_ / (host + ".crt"), leaf->cert_pem);
    write_text(dir_ / (host + ".key"), leaf->key_pem);
    const std::uint16_t port = kelp_testing::free_port();
    auto pid = kelp_platform::start_detached({"openssl", "s_server", "-quiet", "-www", "-accept", std::to_string(port),
                                              "-cert", (dir_ / (host + ".crt")).string(), "-key",
                                              (dir_ / (host + ".key")).string()});
    EXPECT_TRUE(pid);
    if (pid) servers_.push_back(*pid);
    // Listening can take seconds on a busy machine.
    for (int i = 0; i < 600 && !kelp_testing::accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(kelp_testing::accepts(port)) << "openssl s_server did not start";
    return port;
  }

  // Starts "the Claude app" (Chromium headless behind a wrapper named claude-desktop) on the
  // page, and answers the page it showed.
  std::string browse(const std::string& host, std::uint16_t port) {
    const fs::path dom = dir_ / (host + ".dom");
    const fs::path wrapper = dir_ / "bin/claude-desktop";
    write_text(wrapper, "#!/bin/sh\nchromium --headless --no-sandbox --disable-gpu --no-first-run "
                        "--user-data-dir=\"" + (dir_ / ("profile-" + host)).string() +
                        "\" --host-resolver-rules=\"MAP " + host + " 127.0.0.1\" --dump-dom https://" + host + ":" +
                        std::to_string(port) + "/ > \"" + dom.string() + ".tmp\" 2>/dev/null; mv \"" + dom.string() +
                        ".tmp\" \"" + dom.string() + "\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    write_text(dir_ / "share/applications/claude.desktop", "[Desktop Entry]\nExec=" + wrapper.string() + "\n");
    kelp_testing::FakeProcesses none;
    auto opened = launch::open_normally(none);
    EXPECT_TRUE(opened) << opened.error().message();
    // A browser starting on a busy machine can take a minute or more. Headless Chromium sometimes
    // never dumps a page whose certificate it refused; no page then counts as not shown, and the
    // check that a trusted page shows the server's text is what fails when nothing loads.
    for (int i = 0; i < 1200 && !fs::exists(dom); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return text_of(dom);
  }
};

}  // namespace

TEST_F(BrowserTrust, ChromiumTrustsLeavesInsideTheConstraintsOnly) {
#if defined(__SANITIZE_ADDRESS__)
  // What decides here is Chromium and the NSS database, the same in every build; the browser
  // suites run in the normal build only, where a busy machine does not starve three browsers.
  GTEST_SKIP() << "the browser runs in the normal build";
#endif
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "Debian's chromium is a test dependency (scripts/install-deps.sh)";
  MemoryStore store;
  auto st = setup(dir_ / "data", store);
  ASSERT_TRUE(st) << st.error().message();
  auto a = load_installed(dir_ / "data", store);
  ASSERT_TRUE(a && *a);

  // openssl s_server's page ("-www") names the server program
  const std::string inside = browse("claude.ai", serve(**a, "claude.ai"));
  EXPECT_NE(inside.find("s_server"), std::string::npos) << inside;
  const std::string outside = browse("example.com", serve(**a, "example.com"));
  EXPECT_EQ(outside.find("s_server"), std::string::npos) << outside;

  // once removed, the page inside the constraints is refused too
  ASSERT_TRUE(uninstall(dir_ / "data", store));
  const std::string after = browse("chatgpt.com", serve(**a, "chatgpt.com"));
  EXPECT_EQ(after.find("s_server"), std::string::npos) << after;
}

}  // namespace kelp_intercept
