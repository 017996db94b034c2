#include "app/desktop_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "config/patch.h"
#include "config/write_lock.h"
#include "testing/fake_processes.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelp_app {
namespace {

namespace fs = std::filesystem;
using kelp_testing::ScopedEnv;

// Configuration and data folders, a throwaway HOME (NSS database) and XDG_DATA_HOME (desktop
// entries), the key in a file.
struct DesktopFixture {
  kelp_testing::TempDir dir;
  kelp_config::Paths paths{dir / "config", dir / "data", dir / "policy.yaml"};
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv tmp{"TMPDIR", dir.path().string()};
  ScopedEnv data_home{"XDG_DATA_HOME", (dir / "share").string()};
  ScopedEnv data_dirs{"XDG_DATA_DIRS", (dir / "none").string()};
  kelp_testing::FakeProcesses processes;

  DesktopFixture() {
    kelp_config::Settings s;
    s.vault.key_storage = kelp_config::KeyStorage::file;
    fs::create_directories(paths.config_dir);
    EXPECT_TRUE(kelp_config::save_settings(paths, s));
  }

  struct Run {
    int code;
    std::string out, err;
  };
  Run run(std::vector<std::string_view> args) {
    std::ostringstream out, err;
    const int code = run_desktop_command(paths, args, processes, out, err);
    return {code, out.str(), err.str()};
  }
  kelp_config::Interception interception() const { return kelp_config::load(paths).value().settings.interception; }

  // A stand-in app named `exe` that records its arguments and ends.
  fs::path install_app(const std::string& exe) {
    const fs::path bin = dir / "bin" / exe, log = dir / (exe + ".args");
    fs::create_directories(bin.parent_path());
    fs::create_directories(dir / "share/applications");
    kelp_testing::write_file(bin, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + log.string() + ".tmp\"\nmv \"" +
                                      log.string() + ".tmp\" \"" + log.string() + "\"\n");
    fs::permissions(bin, fs::perms::owner_all);
    kelp_testing::write_file(dir / "share/applications" / (exe + ".desktop"),
                             "[Desktop Entry]\nExec=" + bin.string() + " %U\n");
    return log;
  }
};

std::string wait_for_file(const fs::path& file) {
  for (int i = 0; i < 250 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return kelp_testing::read_file(file);
}

TEST(DesktopCommands, CertificateSetUpOpenAndRemove) {
  DesktopFixture f;
  auto none = f.run({"cert", "status"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "No certificate yet. Set one up to intercept Claude or ChatGPT.\n");

  // opening through Kelp needs the certificate first
  auto early = f.run({"open", "claude"});
  EXPECT_EQ(early.code, 1);
  EXPECT_EQ(early.err, "No certificate yet. Set one up to intercept Claude or ChatGPT.\n");

  auto setup = f.run({"cert", "setup"});
  ASSERT_EQ(setup.code, 0) << setup.err;
  const std::string cert = (f.paths.data_dir / "interception/kelp-ca.pem").string();
  EXPECT_TRUE(setup.out.starts_with("Certificate is installed and trusted for SSL.\nKelp Local CA (")) << setup.out;
  EXPECT_NE(setup.out.find("\n" + cert + "\ntrusted in " + (f.dir / ".pki/nssdb").string() +
                           "\ninterception on 127.0.0.1:8789\n"),
            std::string::npos)
      << setup.out;
  EXPECT_TRUE(f.interception().enabled);
  EXPECT_TRUE(fs::exists(f.paths.data_dir / "interception/kelp-ca.key"));  // vault.key_storage: file

  const fs::path args = f.install_app("chatgpt");
  auto open = f.run({"open", "chatgpt"});
  ASSERT_EQ(open.code, 0) << open.err;
  EXPECT_EQ(open.out, "ChatGPT opened through Kelp on 127.0.0.1:8789.\n");
  EXPECT_EQ(wait_for_file(args), "--proxy-server=127.0.0.1:8789\n");
  EXPECT_EQ(f.interception().apps, std::vector<std::string>{"chatgpt"});
  const fs::path current = f.paths.data_dir / "captures/current";
  EXPECT_TRUE(kelp_testing::read_file(current).starts_with("chatgpt-"));  // a launch, whatever capture says

  fs::remove(args);
  auto normally = f.run({"open", "chatgpt", "--normally"});
  ASSERT_EQ(normally.code, 0) << normally.err;
  EXPECT_EQ(normally.out, "ChatGPT opened without Kelp.\n");
  EXPECT_EQ(wait_for_file(args), "\n");  // no arguments at all
  EXPECT_TRUE(f.interception().apps.empty());
  EXPECT_FALSE(fs::exists(current));

  // with capture on, the launch's capture folder is named
  kelp_config::Settings capturing = kelp_config::load(f.paths).value().settings;
  capturing.interception.capture = true;
  ASSERT_TRUE(kelp_config::save_settings(f.paths, capturing));
  fs::remove(args);
  auto captured = f.run({"open", "chatgpt"});
  ASSERT_EQ(captured.code, 0) << captured.err;
  const std::string folder = (f.paths.data_dir / "captures" / kelp_testing::read_file(current)).string();
  EXPECT_EQ(captured.out, "ChatGPT opened through Kelp on 127.0.0.1:8789.\nCaptures of this launch go to " + folder +
                              ".\n");
  EXPECT_TRUE(fs::is_directory(folder));
  (void)wait_for_file(args);
  EXPECT_EQ(f.run({"open", "chatgpt", "--normally"}).code, 0);

  auto removed = f.run({"cert", "remove"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "Certificate removed; interception is off.\n");
  EXPECT_FALSE(f.interception().enabled);
  EXPECT_FALSE(fs::exists(cert));
  EXPECT_EQ(f.run({"cert", "status"}).out, none.out);
}

TEST(DesktopCommands, FailuresLeaveTheSettingsAlone) {
  DesktopFixture f;
  {
    ScopedEnv path("PATH", (f.dir / "empty").string());
    auto r = f.run({"cert", "setup"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "certutil is not installed (it comes with the Debian package libnss3-tools)\n");
    EXPECT_TRUE(r.out.empty());
    EXPECT_FALSE(f.interception().enabled);
  }
  auto missing_app = f.run({"open", "claude", "--normally"});
  EXPECT_EQ(missing_app.code, 1);
  EXPECT_EQ(missing_app.err, "Claude is not installed: no desktop entry runs claude-desktop or Claude\n");
  for (std::vector<std::string_view> bad : {std::vector<std::string_view>{"cert"}, {"cert", "install"},
                                            {"open", "cursor"}, {"open", "claude", "--now"}}) {
    EXPECT_EQ(f.run(bad).code, 2);
  }
}

// A command holds the configuration folder's write lock, the one the running app's administration
// service takes for its own changes, while it reads and writes the settings and the CA.
TEST(DesktopCommands, ACommandHoldsTheWriteLockTheServiceTakes) {
  DesktopFixture f;
  const fs::path log = f.install_app("claude-desktop");
  struct Spy final : kelp_platform::ProcessList {
    fs::path folder;
    std::vector<bool> held;
    kelp::expected<std::vector<kelp_platform::ProcessInfo>, std::string> list() override {
      held.push_back(!kelp_platform::FolderLock::try_hold(folder, kelp_config::kWriteLockName));
      return std::vector<kelp_platform::ProcessInfo>{};
    }
  } spy;
  spy.folder = f.paths.config_dir;
  std::ostringstream out, err;
  EXPECT_EQ(run_desktop_command(f.paths, std::vector<std::string_view>{"open", "claude", "--normally"}, spy, out, err), 0)
      << err.str();
  ASSERT_FALSE(spy.held.empty());
  for (const bool held : spy.held) EXPECT_TRUE(held);
  EXPECT_TRUE(kelp_platform::FolderLock::try_hold(f.paths.config_dir, kelp_config::kWriteLockName)) << "let go at the end";
  wait_for_file(log);  // the stand-in app has run
}

}  // namespace
}  // namespace kelp_app
