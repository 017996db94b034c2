#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>
#include <numeric>

#include "proxy/core/background.h"
#include "proxy/core/core.h"
#include "proxy/core/core_test_fixture.h"
#include "testing/capture_log.h"
#include "testing/fake_clock.h"
#include "vault/sqlite_vault.h"

namespace kelp_proxy {
namespace {

using kelp_config::Settings;
using kelp_testing::CaptureLog;
using test_support::config_of;
using test_support::CoreFixture;
using test_support::process;

constexpr std::int64_t kDay = 86'400'000;

Settings intercepting(std::vector<std::string> apps) {
  Settings s = CoreFixture::settings();
  s.interception.enabled = true;
  s.interception.apps = std::move(apps);
  return s;
}

TEST(CoreDesktopCheck, PublishesOnlyChangesAndWarnsOnceWhenAppsRunWithoutKelp) {
  CoreFixture f;
  auto core = f.start(intercepting({"claude", "cursor", "chatgpt"}));
  ASSERT_TRUE(core);
  CaptureLog log;
  const auto start = core->stats.version();

  core->check_desktop_apps();  // nothing runs
  EXPECT_EQ(core->stats.version(), start);

  f.processes->processes = {process("/opt/Claude/claude-desktop"), process("/opt/ChatGPT/ChatGPT")};
  core->check_desktop_apps();
  EXPECT_EQ(core->stats.snapshot().desktop_unprotected, (std::vector<std::string>{"claude", "chatgpt"}));
  core->check_desktop_apps();
  EXPECT_EQ(core->stats.version(), start + 1);
  EXPECT_EQ(log.count("warning desktop apps running without Kelp apps=[\"claude\", \"chatgpt\"]"), 1u) << log.text();

  f.processes->processes = {process("/opt/Claude/claude-desktop", {"--proxy-server=127.0.0.1:8789"}),
                            process("/opt/ChatGPT/ChatGPT")};
  core->check_desktop_apps();
  EXPECT_EQ(core->stats.snapshot().desktop_unprotected, std::vector<std::string>{"chatgpt"});
  EXPECT_EQ(log.count("desktop apps running without Kelp"), 2u);

  f.processes->processes.clear();  // the app quit
  core->check_desktop_apps();
  EXPECT_TRUE(core->stats.snapshot().desktop_unprotected.empty());
  EXPECT_EQ(log.count("desktop apps running without Kelp"), 2u);

  f.processes->fail = true;  // an unreadable process list counts as no answer, and is logged
  core->check_desktop_apps();
  EXPECT_TRUE(core->stats.snapshot().desktop_unprotected.empty());
  EXPECT_EQ(log.count("warning desktop app check could not list processes app=claude error=\"/proc: Permission denied\""),
            1u)
      << log.text();
}

TEST(CoreDesktopCheck, InterceptionOffClearsTheListOnceAndLooksAtNoProcess) {
  CoreFixture f;
  auto core = f.start(intercepting({"claude"}));
  ASSERT_TRUE(core);
  f.processes->processes = {process("/opt/Claude/claude-desktop")};
  core->check_desktop_apps();
  ASSERT_EQ(core->stats.snapshot().desktop_unprotected, std::vector<std::string>{"claude"});
  ASSERT_TRUE(core->apply(config_of(CoreFixture::settings())));  // interception off
  const int calls = f.processes->calls;
  const auto version = core->stats.version();
  core->check_desktop_apps();
  core->check_desktop_apps();
  EXPECT_TRUE(core->stats.snapshot().desktop_unprotected.empty());
  EXPECT_EQ(core->stats.version(), version + 1);
  EXPECT_EQ(f.processes->calls, calls);
}

TEST(CoreMaintenance, PurgesExpiredVaultEntriesAndOldActivity) {
  CoreFixture f;
  kelp_vault::MasterKey key;
  std::iota(key.begin(), key.end(), std::uint8_t{3});
  const auto vault_clock = std::make_shared<kelp_testing::FakeClock>(1'000'000);
  auto vault = kelp_vault::SqliteVault::open(f.dir / "kelp-vault.db", key, 86'400, vault_clock);
  ASSERT_TRUE(vault);
  ASSERT_TRUE((*vault)->get_or_create(kelp_engine::ScopeId::profile("default"), kelp_engine::kinds::email(),
                                      "ada@example.com"));
  CoreOptions o = f.options();
  auto log = ActivityLog::open(std::nullopt, o.activity);
  ASSERT_TRUE(log);
  auto started = Core::with_parts(f.paths, config_of(CoreFixture::settings()), *vault, std::move(*log), std::move(o));
  ASSERT_TRUE(started);
  auto core = *started;
  for (std::int64_t age : {40, 20, 10, 0}) core->record(ActivityRecord::make("openai", "openai_chat", "redact", f.now - age * kDay));

  CaptureLog captured;
  const std::uint64_t version = core->stats.version();
  core->maintain();  // nothing expired in the vault yet; the 40-day-old row goes (retention 30)
  EXPECT_EQ(captured.text(), "");
  EXPECT_EQ(core->activity.list({}).value().size(), 3u);
  EXPECT_EQ(core->stats.version(), version);  // nothing for the status

  vault_clock->set(vault_clock->now() + 2 * 86'400);
  core->maintain();
  EXPECT_EQ(captured.text(), "info expired vault entries purged entries=1\n");
  // The status carries the vault's figures: the purge publishes, so no view keeps the old count.
  EXPECT_EQ(core->stats.version(), version + 1);
  EXPECT_EQ(core->vault->info().value().entries, 0u);

  Settings shorter = CoreFixture::settings();
  shorter.logging.activity_retention_days = 15;
  ASSERT_TRUE(core->apply(config_of(shorter)));
  EXPECT_EQ(core->activity.list({}).value().size(), 3u);  // not at once: at the next round
  core->maintain();
  EXPECT_EQ(core->activity.list({}).value().size(), 2u);
}

TEST(CoreMaintenance, APurgeFailureIsLoggedAndTheOtherPurgeStillRuns) {
  CoreFixture f;
  auto core = f.start();
  ASSERT_TRUE(core);
  core->record(ActivityRecord::make("openai", "openai_chat", "redact", f.now - 40 * kDay));
  sqlite3_exec(core->activity.flushed().db(), "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
  CaptureLog captured;
  core->maintain();
  EXPECT_EQ(captured.count("warning activity purge failed error=\"attempt to write a readonly database\""), 1u)
      << captured.text();
  sqlite3_exec(core->activity.flushed().db(), "PRAGMA query_only = 0", nullptr, nullptr, nullptr);
  core->maintain();
  EXPECT_TRUE(core->activity.list({}).value().empty());
}

TEST(CoreTasks, BothTasksRunAtOnceOnTheRuntimeAndHoldTheCore) {
  CoreFixture f;
  auto core = f.start(intercepting({"claude"}));
  ASSERT_TRUE(core);
  core->record(ActivityRecord::make("openai", "openai_chat", "redact", f.now - 40 * kDay));
  f.processes->processes = {process("/opt/Claude/claude-desktop")};
  std::weak_ptr<Core> watch = core;
  {
    boost::asio::io_context runtime;
    spawn_maintenance(core, runtime.get_executor());
    spawn_desktop_check(core, runtime.get_executor(), runtime.get_executor());
    core.reset();
    runtime.poll();  // the first rounds are due at once; the next ones an hour and a minute away
    auto held = watch.lock();
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->activity.list({}).value().empty());
    EXPECT_EQ(held->stats.snapshot().desktop_unprotected, std::vector<std::string>{"claude"});
    EXPECT_EQ(f.processes->calls, 1);
  }
  EXPECT_TRUE(watch.expired());  // the tasks end with their runtime
}

}  // namespace
}  // namespace kelp_proxy
