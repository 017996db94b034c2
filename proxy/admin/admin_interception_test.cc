// The interception and desktop-app operations, with the certificate authority and the apps behind
// a fake.
#include <gtest/gtest.h>

#include <thread>

#include "config/write_lock.h"
#include "intercept/ca.h"
#include "intercept/key_store.h"
#include "proxy/admin/admin_service.h"
#include "proxy/admin/admin_test_fixture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelp_proxy::admin {
namespace {

namespace bj = boost::json;
using test_support::AdminFixture;

std::vector<std::string> defaults() { return kelp_config::default_interception_hosts(); }

TEST(AdminInterception, StatusWithoutAnAuthority) {
  AdminFixture a;
  const CertStatus s = a.admin->interception_status();
  EXPECT_FALSE(s.installed);
  EXPECT_FALSE(s.common_name);
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.port, 8789);
  EXPECT_EQ(s.capture_dir, (a.f.paths.data_dir / "captures").string());
  a.desktop->current_capture = a.f.paths.data_dir / "captures" / "claude-1";
  EXPECT_EQ(a.admin->interception_status().capture_dir, (a.f.paths.data_dir / "captures" / "claude-1").string());
}

TEST(AdminInterception, SetUpTurnsInterceptionOnAndUninstallKeepsHostsAndApps) {
  kelp_config::Settings s = kelp_proxy::test_support::CoreFixture::settings();
  s.interception.hosts = {"my.host.example"};
  s.interception.apps = {"chatgpt"};
  AdminFixture a(s);
  auto set = a.admin->interception_setup();
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_TRUE(set->enabled);
  EXPECT_TRUE(set->trusted);
  EXPECT_EQ(set->common_name, "Kelp Local CA");
  std::vector<std::string> hosts{"my.host.example"};
  for (const auto& h : defaults()) hosts.push_back(h);
  EXPECT_EQ(a.core->config()->settings.interception.hosts, hosts);

  auto removed = a.admin->interception_uninstall();
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(removed->enabled);
  EXPECT_FALSE(removed->installed);
  EXPECT_EQ(a.core->config()->settings.interception.hosts, hosts);
  EXPECT_EQ(a.core->config()->settings.interception.apps, std::vector<std::string>{"chatgpt"});
}

TEST(AdminInterception, AFailedToolIsABadRequestAndChangesNoSetting) {
  AdminFixture a;
  a.desktop->fail = kelp_intercept::Error::msg("certutil failed");
  const std::string before = a.settings_file();
  auto r = a.admin->interception_setup();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AdminError::Kind::bad_request);
  EXPECT_EQ(r.error().message(), "certutil failed");
  EXPECT_EQ(a.settings_file(), before);
  a.desktop->fail = kelp_intercept::Error::not_supported();
  EXPECT_EQ(a.admin->interception_uninstall().error().message(), "Not supported on this system yet");
}

TEST(AdminInterception, OpeningRefusals) {
  AdminFixture off;
  auto r = off.admin->interception_open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Interception is off. Set up the certificate first.");
  EXPECT_EQ(off.admin->open_desktop("safari", false).error().message(), "unknown desktop app");
  EXPECT_TRUE(off.desktop->calls.empty());

  kelp_config::Settings on = kelp_proxy::test_support::CoreFixture::settings();
  on.interception.enabled = true;
  AdminFixture a(on);
  a.desktop->covers = false;
  const std::string before = a.settings_file();
  r = a.admin->interception_open_chatgpt();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "The certificate does not cover ChatGPT. Set up the certificate first.");
  EXPECT_TRUE(a.desktop->calls.empty());  // nothing launched
  EXPECT_EQ(a.settings_file(), before);
}

TEST(AdminInterception, OpeningKeepsTheAppListInStep) {
  kelp_config::Settings s = kelp_proxy::test_support::CoreFixture::settings();
  s.interception.enabled = true;
  s.interception.apps = {"claude", "chatgpt"};
  AdminFixture a(s);
  AdminFixture::write(a.f.paths.settings_file(), "# kept while nothing changes\n" + a.settings_file());

  // Hosts already hold the defaults: no host patch. Claude is listed: no app patch either.
  auto r = a.admin->interception_open();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(a.settings_file().find("# kept while nothing changes"), std::string::npos);
  EXPECT_EQ(a.desktop->calls, (std::vector<std::string>{"open claude 8789", "capture claude"}));

  a.desktop->calls.clear();
  ASSERT_TRUE(a.admin->interception_open_normal());
  EXPECT_EQ(a.desktop->calls, (std::vector<std::string>{"open claude normally", "end capture"}));
  EXPECT_EQ(a.core->config()->settings.interception.apps, std::vector<std::string>{"chatgpt"});

  ASSERT_TRUE(a.admin->interception_open());
  EXPECT_EQ(a.core->config()->settings.interception.apps, (std::vector<std::string>{"chatgpt", "claude"}));

  a.desktop->fail = kelp_intercept::Error::msg("ChatGPT was still running after 10s");
  auto failed = a.admin->interception_open_chatgpt_normal();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "ChatGPT was still running after 10s");
  EXPECT_EQ(a.core->config()->settings.interception.apps, (std::vector<std::string>{"chatgpt", "claude"}));
}

TEST(AdminInterception, CoverageMergesTheDefaultHostsBeforeALaunch) {
  kelp_config::Settings s = kelp_proxy::test_support::CoreFixture::settings();
  s.interception.enabled = true;
  s.interception.hosts = {"claude.ai"};
  AdminFixture a(s);
  ASSERT_TRUE(a.admin->interception_open_chatgpt());
  EXPECT_EQ(a.core->config()->settings.interception.hosts, kelp_config::merge_interception_hosts({"claude.ai"}));
  EXPECT_EQ(a.core->config()->settings.interception.apps, std::vector<std::string>{"chatgpt"});
}

// The authority is set up and removed under the configuration folder's write lock, which
// kelp-headless's "cert" commands hold too.
TEST(AdminInterception, TheAuthorityIsWrittenUnderTheWriteLock) {
  AdminFixture a;
  std::vector<std::string> seen;
  a.desktop->during = [&](std::string_view call) {
    const bool free = kelp_platform::FolderLock::try_hold(a.f.paths.config_dir, kelp_config::kWriteLockName).has_value();
    seen.push_back(std::string(call) + (free ? " unlocked" : " locked"));
  };
  ASSERT_TRUE(a.admin->interception_setup());
  ASSERT_TRUE(a.admin->interception_uninstall());
  EXPECT_EQ(seen, (std::vector<std::string>{"setup locked", "uninstall locked"}));
}

// Two set-ups at once, with the real authority, key file and NSS database: they take turns, so
// the stored certificate and key always belong together (the second set-up reuses the first's).
TEST(AdminInterception, TwoSetUpsAtOnceLeaveACertificateAndItsOwnKey) {
  kelp_testing::TempDir home;
  std::filesystem::create_directories(home / "tmp");
  kelp_testing::ScopedEnv home_env{"HOME", home.path().string()};
  kelp_testing::ScopedEnv tmp_env{"TMPDIR", (home / "tmp").string()};
  kelp_config::Settings s = kelp_proxy::test_support::CoreFixture::settings();
  s.vault.key_storage = kelp_config::KeyStorage::file;
  AdminFixture a(s);
  AdminOptions o;
  o.desktop = system_desktop(a.f.paths, [] { return kelp_config::KeyStorage::file; });
  a.admin = std::make_shared<AdminService>(a.core, std::move(o));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::thread> setups;
    for (int i = 0; i < 2; ++i)
      setups.emplace_back([&] {
        auto r = a.admin->interception_setup();
        EXPECT_TRUE(r) << r.error().message();
      });
    for (auto& t : setups) t.join();
    auto store = kelp_intercept::key_store_for(kelp_config::KeyStorage::file, a.f.paths.data_dir);
    auto loaded = kelp_intercept::ca::load(a.f.paths.data_dir, *store);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_TRUE(*loaded);
    ASSERT_TRUE(a.admin->interception_uninstall());
  }
}

}  // namespace
}  // namespace kelp_proxy::admin
