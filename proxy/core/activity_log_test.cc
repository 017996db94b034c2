#include "proxy/core/activity_log.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "testing/eventually.h"
#include "testing/capture_log.h"
#include "testing/temp_dir.h"

namespace kelp_proxy {
namespace {

using kelp_testing::CaptureLog;
using kelp_testing::TempDir;
namespace fs = std::filesystem;

void exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << sql << ": " << (msg ? msg : "");
}

// Every value of the first column of `sql`, as text.
std::vector<std::string> column(sqlite3* db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
  while (s && sqlite3_step(s) == SQLITE_ROW) {
    const auto* t = sqlite3_column_text(s, 0);
    out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
  }
  sqlite3_finalize(s);
  return out;
}

std::vector<std::string> at_ms_in_row_order(ActivityLog& log) {
  return column(log.flushed().db(), "SELECT at_ms FROM requests ORDER BY rowid");
}

std::vector<std::string> numbers(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
  return out;
}

ActivityRecord record_at(std::int64_t ms) { return ActivityRecord::make("anthropic", "anthropic_messages", "redact", ms); }

// Waits (bounded) for something another thread does; never a fixed sleep.
using kelp_testing::eventually;

ActivityFilter with_limit(std::uint32_t n) {
  ActivityFilter f;
  f.limit = n;
  return f;
}

ActivityFilter since(std::int64_t ms) {
  ActivityFilter f;
  f.since_ms = ms;
  return f;
}

ActivityLogOptions quick() {
  ActivityLogOptions o;
  o.retry_pause = std::chrono::milliseconds(1);
  return o;
}

TEST(ActivityLog, NewFileHasMode0600WalTableAndIndex) {
  TempDir dir;
  const fs::path path = dir / "nested" / "data" / "activity.db";
  for (int round = 0; round < 2; ++round) {  // opening it again changes nothing
    auto log = ActivityLog::open(path);
    ASSERT_TRUE(log) << log.error().message;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    sqlite3* db = log->flushed().db();
    EXPECT_EQ(column(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(column(db, "SELECT name FROM pragma_table_info('requests')"),
              (std::vector<std::string>{"at_ms", "provider", "route", "model", "mode", "redacted", "restored",
                                        "unknown_placeholders", "unknown_events", "unsupported_parts", "outcome",
                                        "added_ms", "upstream_status", "error", "documents", "document_pages",
                                        "channel"}));
    EXPECT_EQ(column(db, "SELECT name FROM sqlite_master WHERE type = 'index'"), std::vector<std::string>{"requests_at"});
  }
}

TEST(ActivityLog, OlderFilesGainTheLaterColumns) {
  TempDir dir;
  const fs::path path = dir / "activity.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    exec(db,
         "CREATE TABLE requests (at_ms INTEGER NOT NULL, provider TEXT NOT NULL, route TEXT NOT NULL, model TEXT, "
         "mode TEXT NOT NULL, redacted TEXT NOT NULL, restored INTEGER NOT NULL, unknown_placeholders INTEGER NOT NULL, "
         "unknown_events INTEGER NOT NULL, unsupported_parts INTEGER NOT NULL, outcome TEXT NOT NULL, "
         "added_ms REAL NOT NULL, upstream_status INTEGER, error TEXT);"
         "INSERT INTO requests VALUES (1, 'anthropic', 'anthropic_messages', NULL, 'redact', '{}', 0, 0, 0, 0, "
         "'sent', 1.0, 200, NULL);"
         "INSERT INTO requests VALUES (2, 'chatgpt.com', 'web_chatgpt_chat', NULL, 'redact', '{}', 0, 0, 0, 0, "
         "'blocked', 1.0, NULL, NULL);"
         "INSERT INTO requests VALUES (3, 'claude.ai', 'claude_chat', NULL, 'redact', '{}', 1, 0, 0, 0, "
         "'sent', 1.0, 200, NULL);");
    sqlite3_close(db);
  }
  auto log = ActivityLog::open(path);
  ASSERT_TRUE(log) << log.error().message;
  sqlite3* db = log->flushed().db();
  EXPECT_EQ(column(db, "SELECT documents || '/' || document_pages || '/' || channel FROM requests ORDER BY at_ms"),
            (std::vector<std::string>{"0/0/api", "0/0/extension", "0/0/desktop"}));
}

TEST(ActivityLog, WithoutPathTheDatabaseIsInMemory) {
  auto log = ActivityLog::open(std::nullopt);
  ASSERT_TRUE(log) << log.error().message;
  log->record(record_at(7));
  EXPECT_EQ(column(log->flushed().db(), "SELECT file FROM pragma_database_list WHERE name = 'main'"),
            std::vector<std::string>{""});
  auto listed = log->list({});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), record_at(7));
}

TEST(ActivityLog, ThousandRecordsLandInArrivalOrderAndAreListedAtOnce) {
  TempDir dir;
  auto log = ActivityLog::open(dir / "activity.db");
  ASSERT_TRUE(log);
  for (int i = 0; i < 1000; ++i) log->record(record_at(i));
  auto listed = log->list(with_limit(1000));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1000u);
  EXPECT_EQ(listed->front().at_ms, 999);
  EXPECT_EQ(listed->back().at_ms, 0);
  EXPECT_EQ(at_ms_in_row_order(*log), numbers(0, 1000));
}

// A batch of many records, written several to a statement, holds exactly the rows the same
// records give written one by one, in the same order, whatever each holds: absent and empty
// texts, NaN, counters past the largest stored value, every outcome and channel.
TEST(ActivityLog, ABatchWritesTheRowsOneByOneWritingWould) {
  std::vector<ActivityRecord> records;
  for (int i = 0; i < 101; ++i) {
    ActivityRecord r = ActivityRecord::make(i % 3 ? "openai" : "", "route_" + std::to_string(i), "off", 1000 + i);
    if (i % 2) r.model = i % 4 == 1 ? "gpt-" + std::to_string(i) : "";
    if (i % 5) r.redacted = {{"EMAIL", static_cast<std::uint64_t>(i)}, {"IBAN", 1}};
    r.restored = static_cast<std::uint64_t>(i) * 7;
    r.unknown_placeholders = i % 7 == 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(i);
    r.unknown_events = static_cast<std::uint64_t>(i % 4);
    r.unsupported_parts = static_cast<std::uint64_t>(i % 6);
    r.documents = static_cast<std::uint64_t>(i % 2);
    r.document_pages = static_cast<std::uint64_t>(i % 9);
    r.outcome = static_cast<Outcome>(i % 7);
    r.channel = static_cast<Channel>(i % 3);
    r.added_ms = i % 11 == 0 ? std::nan("") : 0.5 * i;
    if (i % 3) r.upstream_status = static_cast<std::uint16_t>(200 + i);
    if (i % 4 == 3) r.error = i % 8 == 3 ? "upstream_unreachable" : "";
    records.push_back(std::move(r));
  }
  ActivityLogOptions hold;
  hold.batch_pause = std::chrono::minutes(10);  // the writer leaves the batch to the listing
  TempDir dir;
  auto batched = ActivityLog::open(dir / "batched.db", hold);
  auto single = ActivityLog::open(dir / "single.db");
  ASSERT_TRUE(batched);
  ASSERT_TRUE(single);
  for (const ActivityRecord& r : records) {
    batched->record(r);
    single->record(r);
    (void)single->flushed();
  }
  auto got = batched->list(with_limit(1000));
  auto want = single->list(with_limit(1000));
  ASSERT_TRUE(got);
  ASSERT_TRUE(want);
  ASSERT_EQ(got->size(), records.size());
  EXPECT_TRUE(*got == *want);
  for (std::size_t i = 0; i < got->size() && i < want->size(); ++i)
    EXPECT_EQ((*got)[i], (*want)[i]) << "row " << i;
  const std::string all_columns = "SELECT quote(at_ms) || quote(provider) || quote(route) || quote(model) || "
                                  "quote(mode) || quote(redacted) || quote(restored) || quote(added_ms) || "
                                  "quote(upstream_status) || quote(error) || quote(channel) FROM requests ORDER BY rowid";
  EXPECT_EQ(column(batched->flushed().db(), all_columns), column(single->flushed().db(), all_columns));
}

TEST(ActivityLog, CorruptFileIsRefusedAndLeftAsItWas) {
  TempDir dir;
  const fs::path path = dir / "activity.db";
  const std::string garbage(4096, 'x');
  kelp_testing::write_file(path, garbage);
  auto log = ActivityLog::open(path);
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().message, "file is not a database");
  EXPECT_EQ(log.error().code, SQLITE_NOTADB);
  EXPECT_EQ(kelp_testing::read_file(path), garbage);
}

// The database refuses writes for a while (made read-only, or locked by another process), then
// takes them again: recording goes on meanwhile, the writer warns and retries, and every record
// lands exactly once, in arrival order.
TEST(ActivityLog, FailingDatabaseKeepsRecordsAndWritesThemOnceInOrder) {
  struct Fault {
    const char* name;
    std::function<void(ActivityLog&, sqlite3* other)> begin, end;
  };
  const Fault faults[] = {
      {"read-only", [](ActivityLog& log, sqlite3*) { exec(log.flushed().db(), "PRAGMA query_only = 1"); },
       [](ActivityLog& log, sqlite3*) { exec(log.flushed().db(), "PRAGMA query_only = 0"); }},
      {"locked", [](ActivityLog&, sqlite3* other) { exec(other, "BEGIN EXCLUSIVE"); },
       [](ActivityLog&, sqlite3* other) { exec(other, "COMMIT"); }},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    TempDir dir;
    CaptureLog captured;
    auto log = ActivityLog::open(dir / "activity.db", quick());
    ASSERT_TRUE(log);
    for (int i = 0; i < 10; ++i) log->record(record_at(i));
    ASSERT_EQ(log->list({}).value().size(), 10u);

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "activity.db").c_str(), &other), SQLITE_OK);
    fault.begin(*log, other);
    for (int i = 10; i < 500; ++i) log->record(record_at(i));
    EXPECT_TRUE(eventually([&] { return captured.count("could not write the activity log") >= 3; }));
    EXPECT_GT(log->figures().queued, 0u);
    fault.end(*log, other);
    sqlite3_close(other);

    EXPECT_TRUE(eventually([&] { return log->figures().queued == 0; }));
    EXPECT_EQ(at_ms_in_row_order(*log), numbers(0, 500));
    EXPECT_EQ(log->figures().dropped, 0u);
  }
}

TEST(ActivityLog, QueueIsBoundedWhileTheDatabaseFailsAndDropsAreCountedAndLogged) {
  TempDir dir;
  CaptureLog captured;
  ActivityLogOptions o = quick();
  o.max_queued_while_failing = 10;
  auto log = ActivityLog::open(dir / "activity.db", o);
  ASSERT_TRUE(log);
  // A healthy log takes a burst larger than the bound.
  for (int i = 0; i < 50; ++i) log->record(record_at(i));
  ASSERT_EQ(log->list({}).value().size(), 50u);

  exec(log->flushed().db(), "PRAGMA query_only = 1");
  log->record(record_at(100));
  (void)log->flushed();  // fails: the bound applies from now on
  for (int i = 101; i < 121; ++i) log->record(record_at(i));
  EXPECT_EQ(log->figures().queued, 10u);
  EXPECT_EQ(log->figures().dropped, 11u);
  // The writer may report while the burst is still arriving, so the drops can
  // be split over several warnings; the running total must reach all of them.
  EXPECT_TRUE(eventually([&] { return captured.text().find("total=11 ") != std::string::npos; }))
      << captured.text();

  exec(log->flushed().db(), "PRAGMA query_only = 0");
  std::vector<std::string> want = numbers(0, 50);
  for (const std::string& n : numbers(100, 110)) want.push_back(n);
  EXPECT_EQ(at_ms_in_row_order(*log), want);
  // Healthy again: no bound.
  for (int i = 200; i < 230; ++i) log->record(record_at(i));
  EXPECT_EQ(log->list(since(200)).value().size(), 30u);
  EXPECT_EQ(log->figures().dropped, 11u);
}

TEST(ActivityLog, ClosingWritesWhatIsQueued) {
  TempDir dir;
  {
    auto log = ActivityLog::open(dir / "activity.db");
    ASSERT_TRUE(log);
    for (int i = 0; i < 300; ++i) log->record(record_at(i));
  }
  auto log = ActivityLog::open(dir / "activity.db");
  ASSERT_TRUE(log);
  EXPECT_EQ(at_ms_in_row_order(*log), numbers(0, 300));
}

TEST(ActivityLog, RecordsThatCannotBeWrittenAtCloseAreCountedAndLogged) {
  TempDir dir;
  CaptureLog captured;
  {
    auto log = ActivityLog::open(dir / "activity.db", quick());
    ASSERT_TRUE(log);
    exec(log->flushed().db(), "PRAGMA query_only = 1");
    for (int i = 0; i < 7; ++i) log->record(record_at(i));
  }
  EXPECT_NE(captured.text().find("records lost at close error=\"attempt to write a readonly database\" records=7"),
            std::string::npos)
      << captured.text();
}

TEST(ActivityLog, PurgeDeletesRowsOlderThanTheCutOff) {
  TempDir dir;
  std::int64_t now = 100 * 86'400'000LL;
  ActivityLogOptions o;
  o.clock = [&] { return now; };
  auto log = ActivityLog::open(dir / "activity.db", o);
  ASSERT_TRUE(log);
  const std::int64_t cutoff = now - 30 * 86'400'000LL;
  for (std::int64_t t : {cutoff - 1, cutoff, cutoff + 1, now - 1, now}) log->record(record_at(t));
  auto purged = log->purge(30);
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 1u);
  EXPECT_EQ(at_ms_in_row_order(*log), (std::vector<std::string>{std::to_string(cutoff), std::to_string(cutoff + 1),
                                                                std::to_string(now - 1), std::to_string(now)}));
  EXPECT_EQ(log->purge(0).value(), 3u);
  EXPECT_EQ(at_ms_in_row_order(*log), std::vector<std::string>{std::to_string(now)});
}

TEST(ActivityLog, RateLimitMergeWindow) {
  auto limited = [](std::int64_t ms) {
    ActivityRecord r = record_at(ms);
    r.model = "claude";
    r.redacted = {{"EMAIL", 1}};
    r.outcome = Outcome::rate_limited;
    r.upstream_status = 429;
    return r;
  };
  struct Case {
    const char* name;
    std::function<void(ActivityRecord&)> earlier, later;
    std::int64_t gap;
    bool merged;
  };
  const Case cases[] = {
      {"same shape 119,999 ms later", {}, {}, 119'999, true},
      {"same shape 120,000 ms later", {}, {}, 120'000, true},
      {"same shape 120,001 ms later", {}, {}, 120'001, false},
      {"another model", {}, [](ActivityRecord& r) { r.model = "gpt"; }, 1, false},
      {"other counts", {}, [](ActivityRecord& r) { r.redacted = {{"EMAIL", 2}}; }, 1, false},
      {"other route", {}, [](ActivityRecord& r) { r.route = "generic"; }, 1, false},
      {"earlier row not rate-limited", [](ActivityRecord& r) { r.outcome = Outcome::error; }, {}, 1, false},
      {"absent and empty model", [](ActivityRecord& r) { r.model.reset(); }, [](ActivityRecord& r) { r.model = ""; },
       1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = ActivityLog::open(std::nullopt);
    ASSERT_TRUE(log);
    ActivityRecord first = limited(1'000'000);
    if (c.earlier) c.earlier(first);
    log->record(first);  // still queued: the merge writes it first
    ActivityRecord second = limited(1'000'000 + c.gap);
    if (c.later) c.later(second);
    auto moved = log->touch_rate_limit(second);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(*moved, c.merged);
    EXPECT_EQ(at_ms_in_row_order(*log),
              std::vector<std::string>{std::to_string(c.merged ? second.at_ms : first.at_ms)});
  }
}

TEST(ActivityLog, RateLimitMergeTakesTheNewestMatchingRow) {
  auto log = ActivityLog::open(std::nullopt);
  ASSERT_TRUE(log);
  for (std::int64_t t : {100, 200, 300}) {
    ActivityRecord r = record_at(t);
    r.outcome = Outcome::rate_limited;
    log->record(r);
  }
  ActivityRecord r = record_at(400);
  r.outcome = Outcome::rate_limited;
  EXPECT_TRUE(log->touch_rate_limit(r).value());
  EXPECT_EQ(at_ms_in_row_order(*log), (std::vector<std::string>{"100", "200", "400"}));
  r.at_ms = std::numeric_limits<std::int64_t>::min() + 5;  // the window start saturates
  EXPECT_TRUE(log->touch_rate_limit(r).value());
  EXPECT_EQ(at_ms_in_row_order(*log), (std::vector<std::string>{"100", "200", std::to_string(r.at_ms)}));
}

}  // namespace
}  // namespace kelp_proxy
