#include "app/tray.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <thread>

#include "app/app_test_fixture.h"
#include "proxy/admin/admin_views.h"
#include "testing/eventually.h"

namespace kelp_app {
namespace {

using kelp_proxy::admin::StatusView;
using test_support::AppFixture;

StatusView status(std::function<void(kelp_proxy::StatusSnapshot&)> change) {
  StatusView v;
  v.status.mode = "redact";
  v.status.redacted_today = 7;
  change(v.status);
  return v;
}

TEST(Tray, StatusRowsErrorsBeforePauseBeforeModes) {
  const std::string vault_failure = "The proxy could not start: vault: the key is missing";
  struct Case {
    std::string name;
    const std::string* startup;
    std::function<void(kelp_proxy::StatusSnapshot&)> change;
    std::string text;
    TrayIcon icon;
  };
  const auto none = [](kelp_proxy::StatusSnapshot&) {};
  const Case cases[] = {
      {"failed start", &vault_failure, none, "Error: The proxy could not start", TrayIcon::error},
      {"port taken, even when off",
       nullptr,
       [](auto& s) {
         s.listen_error = "Cannot listen on 127.0.0.1:8787: Address in use";
         s.mode = "off";
         s.config_error = "x";
       },
       "Error: the proxy port is in use",
       TrayIcon::error},
      {"model missing", nullptr, [](auto& s) { s.ner_error = "x", s.config_error = "y", s.running = false; },
       "Error: name detection needs its model", TrayIcon::error},
      {"configuration", nullptr, [](auto& s) { s.config_error = "y", s.running = false; }, "Error: check the configuration",
       TrayIcon::error},
      {"paused in audit", nullptr, [](auto& s) { s.running = false, s.mode = "audit"; }, "Paused", TrayIcon::off},
      {"audit", nullptr, [](auto& s) { s.mode = "audit", s.desktop_unprotected = {"claude"}; },
       "Audit only · 7 found today", TrayIcon::watching},
      {"off", nullptr, [](auto& s) { s.mode = "off"; }, "Off: not redacting", TrayIcon::off},
      {"chatgpt unprotected", nullptr, [](auto& s) { s.desktop_unprotected = {"chatgpt", "claude"}; },
       "ChatGPT is open without Kelp", TrayIcon::watching},
      {"another app unprotected", nullptr, [](auto& s) { s.desktop_unprotected = {"claude"}; },
       "Claude is open without Kelp", TrayIcon::watching},
      {"redacting", nullptr, none, "Redacting · 7 values today", TrayIcon::protecting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StatusView s = status(c.change);
    const TrayView v = tray::view(c.startup, c.startup ? nullptr : &s, false);
    EXPECT_EQ(v.status_text, c.text);
    EXPECT_EQ(v.icon, c.icon);
    EXPECT_EQ(v.tooltip, "Kelp: " + c.text);
  }
}

TEST(Tray, ReopenOfferedWheneverAnAppRunsWithoutKelp) {
  const StatusView audit = status([](auto& s) { s.mode = "audit", s.desktop_unprotected = {"claude"}; });
  const TrayView v = tray::view(nullptr, &audit, false);
  EXPECT_EQ(v.status_item, "Audit only · 7 found today · Reopen through Kelp");
  EXPECT_TRUE(v.status_enabled);
  EXPECT_EQ(v.tooltip, "Kelp: Audit only · 7 found today");
  EXPECT_TRUE(v.audit_checked);
  EXPECT_FALSE(v.redact_checked || v.off_checked);

  const StatusView plain = status([](auto&) {});
  EXPECT_FALSE(tray::view(nullptr, &plain, false).status_enabled);
  EXPECT_EQ(tray::view(nullptr, &plain, false).status_item, "Redacting · 7 values today");
}

TEST(Tray, LockedModeIsCheckedButDisabledAndAFailedStartChecksNothing) {
  const StatusView off = status([](auto& s) { s.mode = "off"; });
  const TrayView locked = tray::view(nullptr, &off, true);
  EXPECT_TRUE(locked.off_checked);
  EXPECT_FALSE(locked.modes_enabled);
  EXPECT_TRUE(tray::view(nullptr, &off, false).modes_enabled);

  const std::string text = "The configuration could not be loaded";
  const TrayView failed = tray::view(&text, nullptr, false);
  EXPECT_EQ(failed.status_text, "Error: The configuration could not be loaded");
  EXPECT_FALSE(failed.redact_checked || failed.audit_checked || failed.off_checked || failed.modes_enabled ||
               failed.status_enabled);
}

TEST(Tray, MenuActions) {
  AppFixture f(kelp_proxy::test_support::CoreFixture::settings(), "lock:\n  behavior.mode: redact\n");
  tray::on_menu(f.app, "mode-audit");  // refused by the lock
  std::vector<std::string> names;
  for (const auto& e : f.shell.events_copy()) names.push_back(e.name + " " + e.payload);
  EXPECT_EQ(names, std::vector<std::string>{"config-changed null"});
  ASSERT_EQ(f.shell.tray.size(), 1u);
  EXPECT_TRUE(f.shell.tray.back().redact_checked);
  EXPECT_FALSE(f.shell.tray.back().modes_enabled);

  tray::on_menu(f.app, "copy-openai");
  EXPECT_EQ(f.shell.clipboard, "http://127.0.0.1:8787/openai/v1");
  tray::on_menu(f.app, "copy-anthropic");
  EXPECT_EQ(f.shell.clipboard, "http://127.0.0.1:8787/anthropic");
  tray::on_menu(f.app, "open");
  EXPECT_EQ(f.shell.shown, 1);
  tray::on_menu(f.app, "mode-label");
  tray::on_menu(f.app, "quit");
  EXPECT_EQ(f.shell.quit_code, 0);
}

TEST(Tray, ModeFromTheMenuIsApplied) {
  AppFixture f;
  tray::on_menu(f.app, "mode-off");
  EXPECT_EQ(f.admin->core->stats.snapshot().mode, "off");
  EXPECT_TRUE(f.shell.tray.back().off_checked);
  EXPECT_EQ(f.shell.events_copy().size(), 1u);
}

TEST(Tray, ReopenRunsOnThePoolAndLogsFailures) {
  AppFixture f;
  f.admin->core->stats.update([](kelp_proxy::StatusSnapshot& s) { s.desktop_unprotected = {"chatgpt"}; });
  f.admin->desktop->ca = {true, true, true, "Kelp Local CA", "ok"};
  f.admin->admin->patch_config(boost::json::parse(R"({"interception":{"enabled":true}})"));
  tray::on_menu(f.app, "status");
  EXPECT_TRUE(kelp_testing::eventually([&] {
    for (const auto& c : f.admin->desktop->calls)
      if (c.starts_with("open chatgpt")) return true;
    return false;
  }));
}

// Changes within a pause are folded into one event, sent a pause after the first change.
TEST(Tray, ForwarderFoldsChanges) {
  AppFixture f;
  boost::asio::co_spawn(f.runtime.executor(), tray::forward_status(f.app, f.admin->admin), boost::asio::detached);
  ASSERT_TRUE(kelp_testing::eventually([&] { return f.shell.events_copy().size() == 1; }));
  const auto first_change = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    f.admin->admin->set_running(i % 2 == 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(kelp_testing::eventually([&] { return f.shell.events_copy().size() >= 2; }, std::chrono::seconds(3)));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const auto events = f.shell.events_copy();
  ASSERT_EQ(events.size(), 2u);
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(events[1].at - first_change);
  EXPECT_GE(after.count(), 490);
  EXPECT_LT(after.count(), 800);
  EXPECT_EQ(events[1].name, "status");
  // The event carries the status as it was when it was sent: the last change (paused).
  EXPECT_NE(events[1].payload.find("\"running\":false"), std::string::npos);
  EXPECT_GE(f.shell.tray.size(), 2u);
}

}  // namespace
}  // namespace kelp_app
