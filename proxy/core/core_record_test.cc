#include <gtest/gtest.h>
#include <sqlite3.h>

#include "proxy/core/core.h"
#include "proxy/core/core_test_fixture.h"
#include "testing/capture_log.h"

namespace kelp_proxy {
namespace {

using kelp_testing::CaptureLog;
using test_support::CoreFixture;

std::vector<std::int64_t> times(Core& core) {
  std::vector<std::int64_t> out;
  const std::vector<ActivityRecord> listed = core.activity.list({}).value();
  for (const ActivityRecord& r : listed) out.push_back(r.at_ms);
  return out;
}

TEST(CoreRecord, OneExchangeGivesOneLineOneStatusUpdateAndOneRow) {
  CoreFixture f;
  auto core = f.start();
  ASSERT_TRUE(core);
  CaptureLog log;
  const auto version = core->stats.version();
  ActivityRecord r = ActivityRecord::make("anthropic", "anthropic_messages", "redact", f.now);
  r.redacted = {{"EMAIL", 2}, {"PHONE", 1}};
  r.restored = 4;
  r.upstream_status = 200;
  core->record(r);
  EXPECT_EQ(log.text(),
            "info request provider=anthropic route=anthropic_messages outcome=Sent status=200 redacted=3 restored=4 "
            "error=\"\"\n");
  EXPECT_EQ(core->stats.version(), version + 1);
  EXPECT_EQ(core->activity.list({}).value(), std::vector<ActivityRecord>{r});

  ActivityRecord refused = ActivityRecord::make("openai", "openai_chat", "redact", f.now);
  refused.outcome = Outcome::blocked;
  refused.error = "blocked_unsupported";
  core->record(refused);
  EXPECT_NE(log.text().find("info request provider=openai route=openai_chat outcome=Blocked redacted=0 restored=0 "
                            "error=\"blocked_unsupported\"\n"),
            std::string::npos)
      << log.text();
}

TEST(CoreRecord, RepeatedRateLimitedExchangesMergeWithinTwoMinutes) {
  auto limited = [](std::int64_t ms, const char* model) {
    ActivityRecord r = ActivityRecord::make("anthropic", "anthropic_messages", "redact", ms);
    r.model = model;
    r.outcome = Outcome::rate_limited;
    r.upstream_status = 429;
    return r;
  };
  struct Case {
    const char* name;
    std::int64_t gap;
    const char* model;
    bool merged;
  };
  const Case cases[] = {
      {"120,000 ms later", 120'000, "m", true},
      {"120,001 ms later", 120'001, "m", false},
      {"another model", 1, "other", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreFixture f;
    auto core = f.start();
    ASSERT_TRUE(core);
    core->record(limited(f.now, "m"));
    core->record(limited(f.now + c.gap, c.model));
    EXPECT_EQ(core->stats.snapshot().requests_today, c.merged ? 1u : 2u);
    if (c.merged) {
      EXPECT_EQ(times(*core), std::vector<std::int64_t>{f.now + c.gap});
    } else {
      EXPECT_EQ(times(*core), (std::vector<std::int64_t>{f.now + c.gap, f.now}));
    }
  }
}

TEST(CoreRecord, AMergeThatFailsIsLoggedAndTheExchangeStillCountedAndQueued) {
  CoreFixture f;
  auto core = f.start();
  ASSERT_TRUE(core);
  sqlite3_exec(core->activity.flushed().db(), "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
  CaptureLog log;
  ActivityRecord r = ActivityRecord::make("openai", "openai_responses", "redact", f.now);
  r.outcome = Outcome::rate_limited;
  core->record(r);
  EXPECT_GE(log.count("warning could not write the activity log error=\"attempt to write a readonly database\""), 1u);
  EXPECT_EQ(core->stats.snapshot().requests_today, 1u);
  EXPECT_EQ(core->activity.figures().queued, 1u);
  sqlite3_exec(core->activity.flushed().db(), "PRAGMA query_only = 0", nullptr, nullptr, nullptr);
  EXPECT_EQ(times(*core), std::vector<std::int64_t>{f.now});
}

}  // namespace
}  // namespace kelp_proxy
