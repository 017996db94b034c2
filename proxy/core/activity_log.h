#pragma once
// The activity log: every exchange's record in an SQLite database (activity.db in the data
// directory, mode 0600, WAL journal; or a private in-memory database when nothing may be kept on
// disk). Recording never waits for the disk: `record` appends to a queue that the "activity-log"
// thread writes in batches, one transaction each, retrying a failed batch every `retry_pause`.
// Only the first record into an empty queue wakes the writer, which then lets `batch_pause` pass
// before it writes, so a busy gateway costs one wake-up and one transaction per pause, not per
// exchange.
// Every reader first writes what is still queued, so it sees every record handed in before it.
//
// Thread safety: every operation may be called from any thread. Two locks: the connection lock
// (the one SQLite connection) and the queue lock; the connection lock may be held while the
// queue lock is taken, never the reverse, and SQLite never runs under the queue lock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/expected.h"
#include "proxy/core/activity_filter.h"
#include "proxy/core/activity_record.h"
#include "proxy/core/clock.h"

struct sqlite3;

namespace kelp_proxy {

// A failure of the activity database.
struct DbError {
  int code = 0;         // SQLite's extended result code; 0 for a failure outside SQLite
  std::string message;  // the text shown to the user ("file is not a database")
  const std::string& text() const { return message; }
};

struct ActivityLogOptions {
  Clock clock = wall_clock_ms;  // the purge's "now"
  std::chrono::milliseconds retry_pause{100};
  // How long the writer lets records gather after the first one of a batch arrived.
  std::chrono::milliseconds batch_pause{20};
  // While the database keeps failing, records beyond this many queued ones are dropped (the
  // newest first), counted and logged, so a dead disk cannot exhaust the memory.
  std::size_t max_queued_while_failing = 100'000;
};

class ActivityLog {
 public:
  // The connection, locked for the holder; queued records were written (or tried) first.
  class Locked {
   public:
    sqlite3* db() const { return db_; }

   private:
    friend class ActivityLog;
    Locked(std::unique_lock<std::mutex> lock, sqlite3* db) : lock_(std::move(lock)), db_(db) {}
    std::unique_lock<std::mutex> lock_;
    sqlite3* db_;
  };

  // Opens (creating it when missing, with its folders) or, without a path, an in-memory
  // database; brings older files up to date and starts the writer thread.
  static kelp::expected<ActivityLog, DbError> open(std::optional<std::filesystem::path> path,
                                                   ActivityLogOptions options = {});

  ActivityLog(ActivityLog&&) noexcept;
  ActivityLog& operator=(ActivityLog&&) = delete;
  // Stops the writer and writes what is left; records that still cannot be written are counted
  // as dropped and logged.
  ~ActivityLog();

  // Queues the record for the writer thread. Never touches the database, never fails.
  void record(ActivityRecord record);

  // Writes the queued records in the caller's thread (a failure is logged and they stay queued)
  // and hands over the locked connection.
  Locked flushed();

  // Deletes rows older than `days` days before now; how many went.
  kelp::expected<std::uint64_t, DbError> purge(std::uint32_t days);

  // For a rate-limited record: moves the newest rate-limited row of the same provider, route,
  // model (absent and empty alike) and redacted counts from the last 120,000 ms to the record's
  // time. Whether a row moved.
  kelp::expected<bool, DbError> touch_rate_limit(const ActivityRecord& record);

  // The records the filter selects, newest first (ties: the later written first). Chat-site
  // exchanges of the Claude site in which nothing happened are left out.
  kelp::expected<std::vector<ActivityRecord>, DbError> list(const ActivityFilter& filter);
  // The same selection as CSV text.
  kelp::expected<std::string, DbError> csv(const ActivityFilter& filter);

  struct Figures {
    std::size_t queued = 0;     // handed in, not yet written
    std::uint64_t dropped = 0;  // given up on since open (queue bound while failing, close)
  };
  Figures figures() const;

 private:
  struct Shared;
  explicit ActivityLog(std::unique_ptr<Shared> shared);
  std::unique_ptr<Shared> s_;
};

}  // namespace kelp_proxy
