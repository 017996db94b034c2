// The interception and desktop-app operations, with the certificate authority and the apps behind
// a fake.
#include <gtest/gtest.h>

#include "proxy/admin/admin_service.h"
#include "proxy/admin/admin_test_fixture.h"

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

}  // namespace
}  // namespace kelp_proxy::admin
