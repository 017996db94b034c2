// Listing and exporting the activity log: selection, order, paging, hidden rows, stored forms.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "proxy/core/activity_csv.h"
#include "proxy/core/activity_log.h"

namespace kelp_proxy {
namespace {

ActivityLog open_memory() {
  auto log = ActivityLog::open(std::nullopt);
  EXPECT_TRUE(log);
  return std::move(*log);
}

ActivityRecord at(std::int64_t ms, std::string provider = "anthropic", Outcome outcome = Outcome::sent) {
  ActivityRecord r = ActivityRecord::make(std::move(provider), "anthropic_messages", "redact", ms);
  r.outcome = outcome;
  return r;
}

std::vector<std::int64_t> times(const std::vector<ActivityRecord>& records) {
  std::vector<std::int64_t> out;
  for (const ActivityRecord& r : records) out.push_back(r.at_ms);
  return out;
}

std::vector<std::int64_t> descending(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (std::int64_t t = from; t > to; --t) out.push_back(t);
  return out;
}

ActivityFilter filter(std::optional<std::uint32_t> limit, std::optional<std::uint32_t> offset = {}) {
  ActivityFilter f;
  f.limit = limit;
  f.offset = offset;
  return f;
}

TEST(ActivityList, PagesNewestFirstWithDefaultAndCappedLimits) {
  ActivityLog log = open_memory();
  for (int i = 0; i < 10'050; ++i) log.record(at(i));
  EXPECT_EQ(times(log.list({}).value()), descending(10'049, 9'849));
  EXPECT_EQ(times(log.list(filter(std::nullopt, 200)).value()), descending(9'849, 9'649));
  EXPECT_EQ(log.list(filter(50'000)).value().size(), 10'000u);
  EXPECT_EQ(log.list(filter(0)).value().size(), 0u);
  EXPECT_EQ(log.csv(filter(0)).value(), std::string(kActivityCsvHeader) + "\n");
  EXPECT_EQ(log.list(filter(5, 10'048)).value().size(), 2u);
}

TEST(ActivityList, FiltersByProviderOutcomeAndTime) {
  ActivityLog log = open_memory();
  log.record(at(1, "anthropic", Outcome::sent));
  log.record(at(2, "openai", Outcome::blocked));
  log.record(at(3, "anthropic", Outcome::blocked));
  log.record(at(4, "openai", Outcome::sent));
  log.record(at(5, "anthropic", Outcome::rate_limited));
  struct Case {
    ActivityFilter f;
    std::vector<std::int64_t> want;
  };
  const Case cases[] = {
      {{"anthropic", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, {5, 3, 1}},
      {{std::nullopt, Outcome::blocked, std::nullopt, std::nullopt, std::nullopt}, {3, 2}},
      {{"openai", Outcome::blocked, std::nullopt, std::nullopt, std::nullopt}, {2}},
      {{std::nullopt, std::nullopt, 3, std::nullopt, std::nullopt}, {5, 4, 3}},
      {{"Anthropic", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, {}},
      {{std::nullopt, Outcome::error, std::nullopt, std::nullopt, std::nullopt}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(times(log.list(c.f).value()), c.want);
}

TEST(ActivityList, TiesListTheLaterWrittenFirst) {
  ActivityLog log = open_memory();
  for (const char* route : {"a", "b", "c"}) {
    ActivityRecord r = at(7);
    r.route = route;
    log.record(r);
  }
  auto listed = log.list({}).value();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].route, "c");
  EXPECT_EQ(listed[2].route, "a");
}

TEST(ActivityList, ClaudeSiteRowsWhereNothingHappenedAreHidden) {
  ActivityLog log = open_memory();
  auto site = [](std::int64_t ms) {
    ActivityRecord r = at(ms, std::string(kClaudeSite));
    r.route = "claude_chat";
    r.channel = Channel::desktop;
    return r;
  };
  log.record(site(1));  // hidden
  ActivityRecord restored = site(2);
  restored.restored = 1;
  log.record(restored);
  log.record(at(3, std::string(kClaudeSite), Outcome::blocked));
  ActivityRecord failed = site(4);
  failed.error = "upstream_cut";
  log.record(failed);
  ActivityRecord redacted = site(5);
  redacted.redacted = {{"EMAIL", 1}};
  log.record(redacted);
  ActivityRecord other = at(6, std::string(kChatGptSite));
  log.record(other);
  // A row of an older version with an empty redacted text is hidden too.
  sqlite3* db = log.flushed().db();
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO requests VALUES (7, 'claude.ai', 'claude_chat', NULL, 'redact', '', 0, 0, 0, 0, "
                         "'sent', 0.0, NULL, NULL, 0, 0, 'desktop')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(times(log.list({}).value()), (std::vector<std::int64_t>{6, 5, 4, 3, 2}));
  const std::string csv = log.csv({}).value();
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 6);
}

TEST(ActivityList, EveryFieldReadsBackAsWritten) {
  ActivityLog log = open_memory();
  ActivityRecord r = at(42, "openai", Outcome::warned);
  r.channel = Channel::extension;
  r.route = "web_chatgpt_chat";
  r.model = "gpt-x";
  r.mode = "audit";
  r.redacted = {{"EMAIL", 2}, {"PHONE", 1}};
  r.restored = 3;
  r.unknown_placeholders = 4;
  r.unknown_events = 5;
  r.unsupported_parts = 6;
  r.documents = 7;
  r.document_pages = 8;
  r.added_ms = 3.14159;
  r.upstream_status = 65535;
  r.error = "redaction_failed_forwarded";
  log.record(r);
  ActivityRecord bare = at(9);
  log.record(bare);
  EXPECT_EQ(log.list({}).value(), (std::vector<ActivityRecord>{r, bare}));
}

TEST(ActivityList, OddStoredTextsReadAsTheirDefaults) {
  ActivityLog log = open_memory();
  ASSERT_EQ(sqlite3_exec(log.flushed().db(),
                         "INSERT INTO requests VALUES (1, 'p', 'r', '', 'redact', 'not json', 0, 0, 0, 0, "
                         "'exploded', 1, NULL, NULL, 0, 0, 'satellite')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto listed = log.list({});
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  const ActivityRecord& r = listed->front();
  EXPECT_EQ(r.outcome, Outcome::sent);
  EXPECT_EQ(r.channel, Channel::api);
  EXPECT_TRUE(r.redacted.empty());
  EXPECT_EQ(r.model, "");
  EXPECT_EQ(r.added_ms, 1.0);
}

TEST(ActivityList, RowsThatDoNotConvertFailTheListing) {
  struct Case {
    const char* values;
    const char* message;
  };
  const Case cases[] = {
      {"(1, 'p', 'r', NULL, 'redact', '{}', -1, 0, 0, 0, 'sent', 0, NULL, NULL, 0, 0, 'api')",
       "column `restored` -1 is out of range"},
      {"(1, 'p', 'r', NULL, 'redact', '{}', 0, 0, 0, 0, 'sent', 0, 70000, NULL, 0, 0, 'api')",
       "column `upstream_status` 70000 is out of range"},
      {"(1, 'p', 'r', NULL, 'redact', '{}', 0, 0, 0, 0, 'sent', 'slow', NULL, NULL, 0, 0, 'api')",
       "column `added_ms` is not a number"},
      {"(1, X'41', 'r', NULL, 'redact', '{}', 0, 0, 0, 0, 'sent', 0, NULL, NULL, 0, 0, 'api')",
       "column `provider` is not a text"},
  };
  for (const Case& c : cases) {
    ActivityLog log = open_memory();
    ASSERT_EQ(sqlite3_exec(log.flushed().db(), (std::string("INSERT INTO requests VALUES ") + c.values).c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    auto listed = log.list({});
    ASSERT_FALSE(listed) << c.values;
    EXPECT_EQ(listed.error().message, c.message);
    EXPECT_FALSE(log.csv({}));
  }
}

}  // namespace
}  // namespace kelp_proxy
