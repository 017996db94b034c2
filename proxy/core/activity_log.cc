#include "proxy/core/activity_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/dirs.h"
#include "proxy/core/activity_csv.h"

namespace kelp_proxy {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kRateLimitWindowMs = 120'000;
constexpr std::int64_t kDayMs = 86'400'000;

// With the WAL journal, synchronous NORMAL keeps the file consistent through a crash or power
// loss and syncs at checkpoints instead of at every commit; a power loss may cost the last
// batches. The writer commits often and small, so syncing each commit would bound it at a few
// hundred batches per second.
constexpr const char* kSchema =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "CREATE TABLE IF NOT EXISTS requests (at_ms INTEGER NOT NULL, provider TEXT NOT NULL, route TEXT NOT NULL, "
    "model TEXT, mode TEXT NOT NULL, redacted TEXT NOT NULL, restored INTEGER NOT NULL, "
    "unknown_placeholders INTEGER NOT NULL, unknown_events INTEGER NOT NULL, unsupported_parts INTEGER NOT NULL, "
    "outcome TEXT NOT NULL, added_ms REAL NOT NULL, upstream_status INTEGER, error TEXT, "
    "documents INTEGER NOT NULL DEFAULT 0, document_pages INTEGER NOT NULL DEFAULT 0, "
    "channel TEXT NOT NULL DEFAULT 'api');"
    "CREATE INDEX IF NOT EXISTS requests_at ON requests (at_ms);";

// Files of older versions lack the last three columns. Each step runs in one transaction, so an
// interrupted migration is redone whole at the next open.
constexpr const char* kProbeDocuments = "SELECT documents FROM requests LIMIT 0";
constexpr const char* kAddDocuments =
    "BEGIN;"
    "ALTER TABLE requests ADD COLUMN documents INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE requests ADD COLUMN document_pages INTEGER NOT NULL DEFAULT 0;"
    "COMMIT;";
constexpr const char* kProbeChannel = "SELECT channel FROM requests LIMIT 0";
// The old rows of the two chat sites came by the extension (ChatGPT) and the desktop app (Claude).
constexpr const char* kAddChannel =
    "BEGIN;"
    "ALTER TABLE requests ADD COLUMN channel TEXT NOT NULL DEFAULT 'api';"
    "UPDATE requests SET channel = 'extension' WHERE provider = 'chatgpt.com';"
    "UPDATE requests SET channel = 'desktop' WHERE provider = 'claude.ai';"
    "COMMIT;";

constexpr int kColumns = 17;
constexpr const char* kInsert =
    "INSERT INTO requests VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";

// A batch's rows go in this many to a statement: a statement's own work (opening the table and
// its index, ending, resetting) was about as much as a row's. The rows of one statement are
// inserted in their order, so the row order is the arrival order still.
constexpr std::size_t kRowsPerInsert = 32;

// INSERT INTO requests of kRowsPerInsert rows, row i from 0 taking parameters from
// ?(1 + kColumns * i), in the order of kInsert's.
std::string insert_rows_sql() {
  std::string sql = "INSERT INTO requests VALUES ";
  for (std::size_t i = 0; i < kRowsPerInsert; ++i) {
    sql += i == 0 ? "(" : ", (";
    for (int c = 1; c <= kColumns; ++c) {
      if (c > 1) sql += ", ";
      sql += "?" + std::to_string(static_cast<int>(i) * kColumns + c);
    }
    sql += ")";
  }
  return sql;
}
constexpr const char* kPurge = "DELETE FROM requests WHERE at_ms < ?1";
constexpr const char* kTouch =
    "UPDATE requests SET at_ms = ?1 WHERE rowid = (SELECT rowid FROM requests WHERE provider = ?2 AND route = ?3 "
    "AND IFNULL(model, '') = IFNULL(?4, '') AND redacted = ?5 AND outcome = 'rate_limited' AND at_ms >= ?6 "
    "ORDER BY at_ms DESC LIMIT 1)";
// A Claude chat-site row in which nothing happened (the site's background calls) is never shown.
constexpr const char* kList =
    "SELECT at_ms, provider, route, model, mode, redacted, restored, unknown_placeholders, unknown_events, "
    "unsupported_parts, outcome, added_ms, upstream_status, error, documents, document_pages, channel "
    "FROM requests WHERE (?1 IS NULL OR provider = ?1) AND (?2 IS NULL OR outcome = ?2) AND at_ms >= ?3 "
    "AND NOT (provider = 'claude.ai' AND (redacted = '{}' OR redacted = '') AND restored = 0 "
    "AND outcome = 'sent' AND error IS NULL) "
    "ORDER BY at_ms DESC, rowid DESC LIMIT ?4 OFFSET ?5";

static_assert(kClaudeSite == "claude.ai" && kChatGptSite == "chatgpt.com",
              "the statements above name the chat sites as the chat-site roads record them");

class Stmt {
 public:
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(s_); }
  int prepare(sqlite3* db, const char* sql) {
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr);
  }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// One execution of a prepared statement: its parameters (borrowed), its steps, and its reset
// when it goes out of scope. A failed binding is reported by the first step.
class Exec {
 public:
  explicit Exec(const Stmt& s) : s_(s.get()) {}
  Exec(const Exec&) = delete;
  Exec& operator=(const Exec&) = delete;
  ~Exec() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

  Exec& i64(int i, std::int64_t v) { return note(sqlite3_bind_int64(s_, i, v)); }
  // Counters above the largest signed value are stored as that value.
  Exec& u64(int i, std::uint64_t v) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return i64(i, static_cast<std::int64_t>(std::min(v, kMax)));
  }
  Exec& real(int i, double v) { return note(sqlite3_bind_double(s_, i, v)); }
  Exec& null(int i) { return note(sqlite3_bind_null(s_, i)); }
  // An empty text is bound as "" (a null pointer would bind NULL).
  Exec& text(int i, std::string_view v) {
    return note(sqlite3_bind_text64(s_, i, v.empty() ? "" : v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8));
  }
  Exec& text(int i, const std::string& v) { return text(i, std::string_view(v)); }
  Exec& text(int i, const std::optional<std::string>& v) { return v ? text(i, std::string_view(*v)) : null(i); }

  int step() { return rc_ != SQLITE_OK ? rc_ : sqlite3_step(s_); }
  sqlite3_stmt* get() const { return s_; }

 private:
  Exec& note(int rc) {
    if (rc_ == SQLITE_OK) rc_ = rc;
    return *this;
  }
  sqlite3_stmt* s_;
  int rc_ = SQLITE_OK;
};

// Reads one row of the listing into a record; the first column that does not convert ends it.
class RowReader {
 public:
  explicit RowReader(sqlite3_stmt* s) : s_(s) {}

  std::int64_t i64(int c) {
    if (sqlite3_column_type(s_, c) != SQLITE_INTEGER) {
      fail(c, SQLITE_MISMATCH, "is not an integer");
      return 0;
    }
    return sqlite3_column_int64(s_, c);
  }
  // An integer column within [lo, hi].
  std::int64_t ranged(int c, std::int64_t lo, std::int64_t hi) {
    const std::int64_t v = i64(c);
    if (v < lo || v > hi) {
      fail(c, SQLITE_RANGE, std::to_string(v) + " is out of range");
      return lo;
    }
    return v;
  }
  std::uint64_t u64(int c) {
    return static_cast<std::uint64_t>(ranged(c, 0, std::numeric_limits<std::int64_t>::max()));
  }
  double real(int c) {
    const int t = sqlite3_column_type(s_, c);
    if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) {
      fail(c, SQLITE_MISMATCH, "is not a number");
      return 0;
    }
    return sqlite3_column_double(s_, c);
  }
  std::string text(int c) {
    if (sqlite3_column_type(s_, c) != SQLITE_TEXT) {
      fail(c, SQLITE_MISMATCH, "is not a text");
      return {};
    }
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, c));
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, c)));
  }
  std::optional<std::string> optional_text(int c) {
    if (sqlite3_column_type(s_, c) == SQLITE_NULL) return std::nullopt;
    return text(c);
  }
  std::optional<std::uint16_t> optional_u16(int c) {
    if (sqlite3_column_type(s_, c) == SQLITE_NULL) return std::nullopt;
    return static_cast<std::uint16_t>(ranged(c, 0, 65535));
  }

  ActivityRecord record() {
    ActivityRecord r;
    r.at_ms = i64(0);
    r.provider = text(1);
    r.route = text(2);
    r.model = optional_text(3);
    r.mode = text(4);
    r.redacted = parse_kind_counts(text(5));
    r.restored = u64(6);
    r.unknown_placeholders = u64(7);
    r.unknown_events = u64(8);
    r.unsupported_parts = u64(9);
    r.outcome = parse_outcome(text(10));
    r.added_ms = real(11);
    r.upstream_status = optional_u16(12);
    r.error = optional_text(13);
    r.documents = u64(14);
    r.document_pages = u64(15);
    r.channel = parse_channel(text(16));
    return r;
  }

  const std::optional<DbError>& error() const { return error_; }

 private:
  void fail(int c, int code, std::string what) {
    if (!error_) error_ = DbError{code, "column `" + std::string(sqlite3_column_name(s_, c)) + "` " + what};
  }
  sqlite3_stmt* s_;
  std::optional<DbError> error_;
};

struct Db {
  sqlite3* handle = nullptr;
  Stmt begin, commit, rollback, insert, insert_rows, purge, touch, list;

  // The statements are finalised after this body; close_v2 lets them go first.
  ~Db() { sqlite3_close_v2(handle); }

  DbError error() const { return {sqlite3_extended_errcode(handle), sqlite3_errmsg(handle)}; }

  kelp::expected<void, DbError> exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(handle, sql, nullptr, nullptr, &msg) == SQLITE_OK) return {};
    DbError e{sqlite3_extended_errcode(handle), msg ? msg : sqlite3_errmsg(handle)};
    sqlite3_free(msg);
    if (!sqlite3_get_autocommit(handle)) sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
    return kelp::make_unexpected(std::move(e));
  }

  // Whether the statement compiles (a probe for a column).
  bool compiles(const char* sql) {
    Stmt s;
    return s.prepare(handle, sql) == SQLITE_OK;
  }

  kelp::expected<void, DbError> prepare_all() {
    const std::string rows = insert_rows_sql();
    const std::pair<Stmt*, const char*> all[] = {
        {&begin, "BEGIN DEFERRED"}, {&commit, "COMMIT"},        {&rollback, "ROLLBACK"},
        {&insert, kInsert},         {&insert_rows, rows.c_str()}, {&purge, kPurge},
        {&touch, kTouch},           {&list, kList},
    };
    for (const auto& [stmt, sql] : all)
      if (stmt->prepare(handle, sql) != SQLITE_OK) return kelp::make_unexpected(error());
    return {};
  }

  kelp::expected<void, DbError> run(const Stmt& s) {
    if (Exec(s).step() != SQLITE_DONE) return kelp::make_unexpected(error());
    return {};
  }

  // Binds the record's columns from parameter `first` on; `redacted` is its counts' text, bound
  // by reference, so it must outlive the step.
  static void bind_row(Exec& e, int first, const ActivityRecord& r, const std::string& redacted) {
    const int o = first - 1;
    e.i64(o + 1, r.at_ms).text(o + 2, r.provider).text(o + 3, r.route).text(o + 4, r.model).text(o + 5, r.mode);
    e.text(o + 6, redacted);
    e.u64(o + 7, r.restored).u64(o + 8, r.unknown_placeholders).u64(o + 9, r.unknown_events);
    e.u64(o + 10, r.unsupported_parts);
    e.text(o + 11, outcome_text(r.outcome));
    // SQLite stores NaN as NULL, which the NOT NULL column refuses: one such record would fail
    // every batch it is in, for ever.
    e.real(o + 12, std::isnan(r.added_ms) ? 0.0 : r.added_ms);
    if (r.upstream_status) {
      e.i64(o + 13, *r.upstream_status);
    } else {
      e.null(o + 13);
    }
    e.text(o + 14, r.error).u64(o + 15, r.documents).u64(o + 16, r.document_pages);
    e.text(o + 17, channel_text(r.channel));
  }

  // The records in their order: kRowsPerInsert to a statement, the rest one by one.
  template <class Records>
  kelp::expected<void, DbError> insert_all(const Records& records) {
    auto it = records.begin();
    std::vector<std::string> redacted(kRowsPerInsert);
    for (std::size_t left = records.size(); left >= kRowsPerInsert; left -= kRowsPerInsert) {
      Exec e(insert_rows);
      for (std::size_t i = 0; i < kRowsPerInsert; ++i, ++it) {
        redacted[i] = kind_counts_json(it->redacted);
        bind_row(e, 1 + static_cast<int>(i) * kColumns, *it, redacted[i]);
      }
      if (e.step() != SQLITE_DONE) return kelp::make_unexpected(error());
    }
    for (; it != records.end(); ++it) {
      redacted[0] = kind_counts_json(it->redacted);
      Exec e(insert);
      bind_row(e, 1, *it, redacted[0]);
      if (e.step() != SQLITE_DONE) return kelp::make_unexpected(error());
    }
    return {};
  }
};

void warn_write_failed(const DbError& e) {
  spdlog::warn("could not write the activity log error=\"{}\"", e.message);
}

}  // namespace

struct ActivityLog::Shared {
  explicit Shared(ActivityLogOptions o) : options(std::move(o)) {}

  const ActivityLogOptions options;

  std::mutex conn_mu;  // the connection lock
  Db db;

  mutable std::mutex queue_mu;  // the queue lock
  std::condition_variable wake;
  std::deque<ActivityRecord> queue;
  std::size_t in_flight = 0;       // taken out of the queue by the batch being written
  bool closed = false;
  bool writer_waiting = false;     // the writer sleeps until a record arrives: the next one wakes it
  bool failing = false;            // the last batch failed; the queue bound applies
  std::uint64_t dropped = 0;       // since open
  std::uint64_t unreported = 0;    // dropped and not logged yet

  std::thread writer;

  // One batch: everything queued, in one transaction. Called with the connection lock held.
  kelp::expected<void, DbError> write_queued() {
    std::deque<ActivityRecord> batch;
    {
      std::lock_guard q(queue_mu);
      batch.swap(queue);
      in_flight = batch.size();
    }
    if (batch.empty()) return {};
    auto written = [&]() -> kelp::expected<void, DbError> {
      if (auto r = db.run(db.begin); !r) return r;
      if (auto r = db.insert_all(batch); !r) return r;
      return db.run(db.commit);
    }();
    if (written) {
      std::lock_guard q(queue_mu);
      in_flight = 0;
      failing = false;
      return {};
    }
    if (!sqlite3_get_autocommit(db.handle)) (void)db.run(db.rollback);
    {
      std::lock_guard q(queue_mu);
      // The failed batch goes back in front of what came meanwhile: nothing lost, nothing twice.
      for (ActivityRecord& r : queue) batch.push_back(std::move(r));
      queue.swap(batch);
      in_flight = 0;
      failing = true;
      while (queue.size() > options.max_queued_while_failing) {
        queue.pop_back();
        ++dropped;
        ++unreported;
      }
    }
    // When a reader's flush failed, the writer may be waiting for records to appear: these are
    // new to it.
    wake.notify_one();
    return written;
  }

  // Logs the records dropped since the last report, if any.
  void report_drops() {
    std::uint64_t n = 0, total = 0;
    std::size_t queued = 0;
    {
      std::lock_guard q(queue_mu);
      std::swap(n, unreported);
      total = dropped;
      queued = queue.size() + in_flight;
    }
    if (n > 0) {
      spdlog::warn("activity log queue full while the database fails; records dropped dropped={} total={} queued={}",
                   n, total, queued);
    }
  }

  kelp::expected<void, DbError> write_and_report() {
    auto r = write_queued();
    if (!r) warn_write_failed(r.error());
    report_drops();
    return r;
  }

  std::unique_lock<std::mutex> lock_flushed() {
    std::unique_lock lock(conn_mu);
    (void)write_and_report();
    return lock;
  }

  void writer_loop() {
    pthread_setname_np(pthread_self(), "activity-log");
    bool ok = true;
    for (;;) {
      bool closing = false;
      {
        std::unique_lock q(queue_mu);
        writer_waiting = true;
        wake.wait(q, [&] { return !queue.empty() || closed; });
        writer_waiting = false;
        // A batch gathers for a moment; closing cuts it short, and a retry does not wait twice.
        if (ok && !closed) wake.wait_for(q, options.batch_pause, [&] { return closed; });
        closing = closed;
      }
      {
        std::lock_guard c(conn_mu);
        ok = write_and_report().has_value();
      }
      if (closing) return;
      if (!ok) {
        // Retry after a pause; records arriving meanwhile do not cut it short, closing does.
        std::unique_lock q(queue_mu);
        wake.wait_for(q, options.retry_pause, [&] { return closed; });
      }
    }
  }
};

ActivityLog::ActivityLog(std::unique_ptr<Shared> shared) : s_(std::move(shared)) {}
ActivityLog::ActivityLog(ActivityLog&&) noexcept = default;

ActivityLog::~ActivityLog() {
  if (!s_) return;
  {
    std::lock_guard q(s_->queue_mu);
    s_->closed = true;
  }
  s_->wake.notify_one();
  if (s_->writer.joinable()) s_->writer.join();

  std::lock_guard c(s_->conn_mu);
  auto r = s_->write_queued();
  if (!r) {
    std::size_t lost = 0;
    {
      std::lock_guard q(s_->queue_mu);
      lost = s_->queue.size();
      s_->queue.clear();
      s_->dropped += lost;
    }
    spdlog::warn("could not write the activity log; records lost at close error=\"{}\" records={}", r.error().message,
                 lost);
  }
  s_->report_drops();
}

kelp::expected<ActivityLog, DbError> ActivityLog::open(std::optional<fs::path> path, ActivityLogOptions options) {
  if (path) {
    // Failures here are left to the open below, which reports what matters.
    (void)kelp_platform::make_private_dirs(path->parent_path());
    // A new database never starts wider than owner read and write; SQLite gives its -wal and
    // -shm files the database's mode.
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
      const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
  }

  auto s = std::make_unique<Shared>(std::move(options));
  Db& db = s->db;
  const int rc = sqlite3_open_v2(path ? path->c_str() : ":memory:", &db.handle,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    if (!db.handle) return kelp::make_unexpected(DbError{rc, sqlite3_errstr(rc)});
    return kelp::make_unexpected(db.error());
  }
  if (auto r = db.exec(kSchema); !r) return kelp::make_unexpected(std::move(r.error()));
  if (!db.compiles(kProbeDocuments))
    if (auto r = db.exec(kAddDocuments); !r) return kelp::make_unexpected(std::move(r.error()));
  if (!db.compiles(kProbeChannel))
    if (auto r = db.exec(kAddChannel); !r) return kelp::make_unexpected(std::move(r.error()));
  if (auto r = db.prepare_all(); !r) return kelp::make_unexpected(std::move(r.error()));

  Shared* shared = s.get();
  try {
    s->writer = std::thread([shared] { shared->writer_loop(); });
  } catch (const std::system_error& e) {
    return kelp::make_unexpected(DbError{0, e.code().message()});
  }
  return ActivityLog(std::move(s));
}

void ActivityLog::record(ActivityRecord record) {
  bool wake = false;
  {
    std::lock_guard q(s_->queue_mu);
    if (s_->failing && s_->queue.size() + s_->in_flight >= s_->options.max_queued_while_failing) {
      ++s_->dropped;
      ++s_->unreported;
      return;
    }
    s_->queue.push_back(std::move(record));
    // Only the writer's sleep is broken, once; a writer that is gathering or writing will find
    // this record on its own.
    wake = std::exchange(s_->writer_waiting, false);
  }
  if (wake) s_->wake.notify_one();
}

ActivityLog::Locked ActivityLog::flushed() { return Locked(s_->lock_flushed(), s_->db.handle); }

kelp::expected<std::uint64_t, DbError> ActivityLog::purge(std::uint32_t days) {
  const std::int64_t cutoff = s_->options.clock() - static_cast<std::int64_t>(days) * kDayMs;
  auto lock = s_->lock_flushed();
  Exec e(s_->db.purge);
  e.i64(1, cutoff);
  if (e.step() != SQLITE_DONE) return kelp::make_unexpected(s_->db.error());
  return static_cast<std::uint64_t>(sqlite3_changes64(s_->db.handle));
}

kelp::expected<bool, DbError> ActivityLog::touch_rate_limit(const ActivityRecord& record) {
  std::int64_t start = 0;
  if (__builtin_sub_overflow(record.at_ms, kRateLimitWindowMs, &start)) start = std::numeric_limits<std::int64_t>::min();
  const std::string redacted = kind_counts_json(record.redacted);
  auto lock = s_->lock_flushed();
  Exec e(s_->db.touch);
  e.i64(1, record.at_ms).text(2, record.provider).text(3, record.route).text(4, record.model);
  e.text(5, redacted).i64(6, start);
  if (e.step() != SQLITE_DONE) return kelp::make_unexpected(s_->db.error());
  return sqlite3_changes64(s_->db.handle) > 0;
}

kelp::expected<std::vector<ActivityRecord>, DbError> ActivityLog::list(const ActivityFilter& filter) {
  std::optional<std::string> outcome;
  if (filter.outcome) outcome = std::string(outcome_text(*filter.outcome));
  auto lock = s_->lock_flushed();
  Exec e(s_->db.list);
  e.text(1, filter.provider).text(2, outcome).i64(3, filter.since_ms.value_or(0));
  e.i64(4, filter.effective_limit()).i64(5, filter.offset.value_or(0));
  std::vector<ActivityRecord> out;
  int rc = 0;
  while ((rc = e.step()) == SQLITE_ROW) {
    RowReader row(e.get());
    out.push_back(row.record());
    if (row.error()) return kelp::make_unexpected(*row.error());
  }
  if (rc != SQLITE_DONE) return kelp::make_unexpected(s_->db.error());
  return out;
}

kelp::expected<std::string, DbError> ActivityLog::csv(const ActivityFilter& filter) {
  auto records = list(filter);
  if (!records) return kelp::make_unexpected(std::move(records.error()));
  return activity_csv(*records);
}

ActivityLog::Figures ActivityLog::figures() const {
  std::lock_guard q(s_->queue_mu);
  return {s_->queue.size() + s_->in_flight, s_->dropped};
}

}  // namespace kelp_proxy
