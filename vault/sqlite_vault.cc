#include "vault/sqlite_vault.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "engine/placeholder.h"
#include "platform/atomic_file.h"
#include "platform/dirs.h"

namespace kelp_vault {

namespace fs = std::filesystem;
using kelp_engine::EntityKind;
using kelp_engine::ScopeId;

namespace {

// A cache entry answers for an hour after it was put; `last_used_at` is rewritten only when it
// is more than an hour old. Together they bound the writes for a value in steady use to about
// one an hour.
constexpr std::int64_t kCacheFreshSeconds = 3600;
constexpr std::int64_t kTouchAfterSeconds = 3600;
constexpr std::size_t kCacheEntries = 4096;

// New values of a batch are inserted this many rows to a statement: a statement's own work
// (opening the table and its three indexes, ending, resetting) is about as much as a row's, and
// is then paid once for them all. The rows left over go in by statements of half as many, a
// quarter, and so on down to one: at most one of each.
constexpr std::size_t kRowsPerInsert = 32;
constexpr std::size_t kInsertSizes = 6;  // 32, 16, 8, 4, 2 and 1 rows
static_assert(kRowsPerInsert >> (kInsertSizes - 1) == 1);

// INSERT INTO entries of `rows` rows: ?1 the scope, ?2 the time, and for row i from 0,
// ?(3 + 4i) its kind, then its number, MAC and stored value. A row that fails ends the whole
// transaction (OR ROLLBACK), which the caller would undo anyway: a statement that could fail
// midway and be undone alone would have SQLite keep the pages it changes, and write them to a
// temporary file once past 64 KiB, a write per page.
std::string insert_rows_sql(std::size_t rows) {
  std::string sql =
      "INSERT OR ROLLBACK INTO entries (scope, kind, n, value_mac, value_ct, created_at, last_used_at) VALUES ";
  for (std::size_t i = 0; i < rows; ++i) {
    const std::size_t k = 3 + 4 * i;
    if (i > 0) sql += ", ";
    sql += "(?1, ?" + std::to_string(k) + ", ?" + std::to_string(k + 1) + ", ?" + std::to_string(k + 2) + ", ?" +
           std::to_string(k + 3) + ", ?2, ?2)";
  }
  return sql;
}

// Runs at every open, in this order.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
PRAGMA secure_delete = ON;
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS entries (scope TEXT NOT NULL, kind TEXT NOT NULL, n INTEGER NOT NULL, value_mac BLOB NOT NULL, value_ct BLOB NOT NULL, created_at INTEGER NOT NULL, last_used_at INTEGER NOT NULL, PRIMARY KEY (scope, kind, value_mac));
CREATE UNIQUE INDEX IF NOT EXISTS entries_n ON entries (scope, kind, n);
CREATE INDEX IF NOT EXISTS entries_used ON entries (last_used_at);
CREATE TABLE IF NOT EXISTS counters (scope TEXT NOT NULL, kind TEXT NOT NULL, last INTEGER NOT NULL, PRIMARY KEY (scope, kind));
CREATE TABLE IF NOT EXISTS responses (id_mac BLOB PRIMARY KEY, scope TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS far_reserved (scope TEXT NOT NULL, kind TEXT NOT NULL, n INTEGER NOT NULL, PRIMARY KEY (scope, kind, n));
)sql";

constexpr const char* kSelectKeyCheck = "SELECT value FROM meta WHERE key = 'key_check'";
constexpr const char* kInsertKeyCheck = "INSERT INTO meta (key, value) VALUES ('key_check', ?1)";

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// A least-recently-used map of fixed capacity whose entries answer only while fresh, by a text
// key. One node per entry holds the key (taken over from the caller), the value and the links of
// the recency order: an entry costs one allocation, and a node stays where it is until erased.
template <class Value>
class Lru {
 public:
  explicit Lru(std::size_t capacity) : capacity_(capacity) {}
  Lru(const Lru&) = delete;
  Lru& operator=(const Lru&) = delete;

  // The entry when it was put less than kCacheFreshSeconds before `now`; marked most recent.
  const Value* get(std::string_view key, std::int64_t now) {
    auto it = map_.find(key);
    if (it == map_.end() || now - it->second.stamp >= kCacheFreshSeconds) return nullptr;
    unlink(*it);
    link_newest(*it);
    return &it->second.value;
  }

  void put(std::string key, Value value, std::int64_t now) {
    if (auto it = map_.find(key); it != map_.end()) {
      it->second.value = std::move(value);
      it->second.stamp = now;
      unlink(*it);
      link_newest(*it);
      return;
    }
    if (map_.size() >= capacity_ && oldest_) {
      Item& gone = *oldest_;
      unlink(gone);
      map_.erase(map_.find(gone.first));
    }
    auto it = map_.emplace(std::move(key), Entry{std::move(value), now}).first;
    link_newest(*it);
  }

  void clear() {
    map_.clear();
    newest_ = oldest_ = nullptr;
  }

  // Room for `n` entries at least, from now on.
  void hold_at_least(std::size_t n) { capacity_ = std::max(capacity_, n); }

 private:
  struct Entry;
  using Item = std::pair<const std::string, Entry>;
  struct Entry {
    Value value;
    std::int64_t stamp;
    Item* newer = nullptr;
    Item* older = nullptr;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
  };

  void unlink(Item& item) {
    Entry& e = item.second;
    (e.newer ? e.newer->second.older : newest_) = e.older;
    (e.older ? e.older->second.newer : oldest_) = e.newer;
    e.newer = e.older = nullptr;
  }
  void link_newest(Item& item) {
    item.second.older = newest_;
    (newest_ ? newest_->second.newer : oldest_) = &item;
    newest_ = &item;
  }

  std::size_t capacity_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> map_;
  Item* newest_ = nullptr;
  Item* oldest_ = nullptr;
};

struct MacHash {
  std::size_t operator()(const Mac& m) const {
    std::size_t h;
    std::memcpy(&h, m.data(), sizeof h);  // a MAC is uniformly distributed already
    return h;
  }
};

// scope, NUL, kind, NUL, the number's 8 bytes: a kind holds no NUL, so the split is unambiguous
std::string number_key(const ScopeId& scope, const EntityKind& kind, std::uint64_t n) {
  std::string k;
  k.reserve(scope.str().size() + kind.str().size() + 10);
  k.append(scope.str());
  k.push_back('\0');
  k.append(kind.str());
  k.push_back('\0');
  k.append(reinterpret_cast<const char*>(&n), sizeof n);
  return k;
}

// A known value's key in the process's cache: the scope and the kind, each after its length,
// then the value, so that no two (scope, kind, value) share a key whatever bytes they hold. The
// cache holds values as the number cache does; asking it by the value, not by its MAC, spares a
// MAC per value for the values a conversation sends again.
std::string value_key(const ScopeId& scope, const EntityKind& kind, std::string_view value) {
  std::string k;
  k.reserve(2 * sizeof(std::uint32_t) + scope.str().size() + kind.str().size() + value.size());
  for (const std::string_view part : {std::string_view(scope.str()), std::string_view(kind.str())}) {
    const auto size = static_cast<std::uint32_t>(part.size());
    k.append(reinterpret_cast<const char*>(&size), sizeof size);
    k.append(part);
  }
  k.append(value);
  return k;
}

class Stmt {
 public:
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(s_); }
  sqlite3_stmt* get() const { return s_; }
  sqlite3_stmt** out() { return &s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// One use of a prepared statement: binds its parameters (borrowed, not copied), steps it, and
// resets it when it goes out of scope.
class Run {
 public:
  explicit Run(sqlite3_stmt* s) : s_(s) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

  // A null pointer would bind NULL: empty texts and blobs point at "" instead.
  Run& text(int i, std::string_view v) {
    note(sqlite3_bind_text64(s_, i, v.empty() ? "" : v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8));
    return *this;
  }
  Run& blob(int i, std::string_view v) {
    note(sqlite3_bind_blob64(s_, i, v.empty() ? "" : v.data(), v.size(), SQLITE_STATIC));
    return *this;
  }
  Run& blob(int i, const Mac& m) { return blob(i, std::string_view(reinterpret_cast<const char*>(m.data()), m.size())); }
  Run& i64(int i, std::int64_t v) {
    note(sqlite3_bind_int64(s_, i, v));
    return *this;
  }

  // SQLITE_ROW, SQLITE_DONE or the error code (of the binding, when one failed).
  int step() { return rc_ != SQLITE_OK ? rc_ : sqlite3_step(s_); }

  std::int64_t col_i64(int c) const { return sqlite3_column_int64(s_, c); }
  bool col_is(int c, int type) const { return sqlite3_column_type(s_, c) == type; }
  std::string_view col_bytes(int c) const {
    const void* p = sqlite3_column_blob(s_, c);
    const int n = sqlite3_column_bytes(s_, c);
    return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
  }

 private:
  void note(int rc) {
    if (rc_ == SQLITE_OK) rc_ = rc;
  }
  sqlite3_stmt* s_;
  int rc_ = SQLITE_OK;
};

}  // namespace

struct SqliteVault::Connection {
  sqlite3* db = nullptr;
  Stmt begin, begin_write, commit, rollback;
  Stmt select_n, read_counter, pair_used, read_far, write_counter, take_far, insert_entry, touch, select_ct;
  Stmt insert_rows[kInsertSizes];  // [i]: of kRowsPerInsert >> i rows
  Stmt reserve_counter, raise_counter, drop_far, count_far, insert_far, held_far;
  Stmt bind, bound, info, purge_entries, purge_responses;
  Stmt adopt_probe, adopt_counters, adopt_far, adopt_rows, number_apart, apart_counters;
  // Rows inserted since the caller last set it to 0: what a committed transaction added.
  std::uint64_t inserted = 0;

  // The statements are finalised after this body; close_v2 waits for them.
  ~Connection() { sqlite3_close_v2(db); }

  Error error() const { return Error::db(sqlite3_errmsg(db)); }

  kelp::expected<void, Error> prepare() {
    const std::pair<Stmt*, const char*> all[] = {
        {&begin, "BEGIN DEFERRED"},
        {&begin_write, "BEGIN IMMEDIATE"},
        {&commit, "COMMIT"},
        {&rollback, "ROLLBACK"},
        {&select_n, "SELECT n, last_used_at FROM entries WHERE scope = ?1 AND kind = ?2 AND value_mac = ?3"},
        {&read_counter, "SELECT last FROM counters WHERE scope = ?1 AND kind = ?2"},
        {&pair_used, "SELECT 1 FROM entries WHERE scope = ?1 AND kind = ?2 LIMIT 1"},
        {&read_far, "SELECT n FROM far_reserved WHERE scope = ?1 AND kind = ?2 AND n > ?3 ORDER BY n"},
        {&write_counter,
         "INSERT INTO counters (scope, kind, last) VALUES (?1, ?2, ?3) "
         "ON CONFLICT (scope, kind) DO UPDATE SET last = excluded.last"},
        {&take_far, "DELETE FROM far_reserved WHERE scope = ?1 AND kind = ?2 AND n = ?3"},
        {&insert_entry,
         "INSERT INTO entries (scope, kind, n, value_mac, value_ct, created_at, last_used_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)"},
        {&touch,
         "UPDATE entries SET last_used_at = ?4 "
         "WHERE scope = ?1 AND kind = ?2 AND n = ?3 AND last_used_at < ?4 - ?5"},
        {&select_ct, "SELECT value_ct, last_used_at FROM entries WHERE scope = ?1 AND kind = ?2 AND n = ?3"},
        // a reservation puts the pair's scope in use, also when it leaves the counter as it is
        {&reserve_counter,
         "INSERT INTO counters (scope, kind, last) VALUES (?1, ?2, 0) "
         "ON CONFLICT (scope, kind) DO UPDATE SET last = last RETURNING last"},
        {&raise_counter, "UPDATE counters SET last = max(last, ?3) WHERE scope = ?1 AND kind = ?2"},
        {&drop_far, "DELETE FROM far_reserved WHERE scope = ?1 AND kind = ?2 AND n <= ?3"},
        {&count_far, "SELECT count(*) FROM far_reserved WHERE scope = ?1 AND kind = ?2"},
        {&insert_far, "INSERT OR IGNORE INTO far_reserved (scope, kind, n) VALUES (?1, ?2, ?3)"},
        {&held_far, "SELECT 1 FROM far_reserved WHERE scope = ?1 AND kind = ?2 AND n = ?3"},
        {&bind, "INSERT OR REPLACE INTO responses (id_mac, scope, created_at) VALUES (?1, ?2, ?3)"},
        {&bound, "SELECT scope FROM responses WHERE id_mac = ?1"},
        {&info, "SELECT count(*), min(created_at) FROM entries"},
        // the creation times tell whether the oldest entry went with them
        {&purge_entries, "DELETE FROM entries WHERE last_used_at < ?1 RETURNING created_at"},
        {&purge_responses, "DELETE FROM responses WHERE created_at < ?1"},
        {&adopt_probe, "SELECT 1 FROM counters WHERE scope = ?1 LIMIT 1"},
        {&adopt_counters, "INSERT INTO counters (scope, kind, last) SELECT ?2, kind, last FROM counters WHERE scope = ?1"},
        {&adopt_far, "INSERT INTO far_reserved (scope, kind, n) SELECT ?2, kind, n FROM far_reserved WHERE scope = ?1"},
        {&adopt_rows, "SELECT kind, n, value_ct FROM entries WHERE scope = ?1"},
        // "WHERE true": an upsert's SELECT needs a WHERE clause to be read as one
        {&number_apart,
         "INSERT INTO counters (scope, kind, last) SELECT ?1, kind, max(last) FROM counters WHERE true GROUP BY kind "
         "ON CONFLICT (scope, kind) DO UPDATE SET last = max(last, excluded.last)"},
        {&apart_counters,
         "INSERT INTO counters (scope, kind, last) SELECT ?2, kind, last FROM counters WHERE scope = ?1 "
         "ON CONFLICT (scope, kind) DO UPDATE SET last = max(last, excluded.last)"},
    };
    const auto prepared = [&](Stmt& stmt, const char* sql) {
      return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt.out(), nullptr) == SQLITE_OK;
    };
    for (const auto& [stmt, sql] : all) {
      if (!prepared(*stmt, sql)) return kelp::make_unexpected(error());
    }
    for (std::size_t i = 0; i < kInsertSizes; ++i) {
      if (!prepared(insert_rows[i], insert_rows_sql(kRowsPerInsert >> i).c_str())) return kelp::make_unexpected(error());
    }
    return {};
  }

  // Runs a statement that returns no row.
  kelp::expected<void, Error> run(const Stmt& s) {
    Run r(s.get());
    if (r.step() != SQLITE_DONE) return kelp::make_unexpected(error());
    return {};
  }

  // Rolls back the transaction in progress, if the failure has not ended it already.
  void roll_back() {
    if (!sqlite3_get_autocommit(db)) Run(rollback.get()).step();
  }
  kelp::unexpected<Error> abort(Error e) {
    rows.clear();
    roll_back();
    return kelp::make_unexpected(std::move(e));
  }

  kelp::expected<void, Error> insert(std::string_view scope, std::string_view kind, std::int64_t n, const Mac& mac,
                                     std::string_view stored, std::int64_t now) {
    Run r(insert_entry.get());
    r.text(1, scope).text(2, kind).i64(3, n).blob(4, mac).blob(5, stored).i64(6, now);
    if (r.step() != SQLITE_DONE) return kelp::make_unexpected(error());
    ++inserted;
    return {};
  }

  // A new value of the batch being numbered, its row not inserted yet (see put_row).
  struct Row {
    std::string_view kind;
    std::int64_t n;
    Mac mac;
    std::string stored;
  };
  std::vector<Row> rows;

  // Inserts the batch's row (all of one scope, at one time) with those waiting before it, a
  // statement for every kRowsPerInsert of them. Inside the caller's transaction; rows still
  // waiting go in with put_rows before it commits.
  kelp::expected<void, Error> put_row(std::string_view scope, Row row, std::int64_t now) {
    rows.push_back(std::move(row));
    if (rows.size() < kRowsPerInsert) return {};
    return put_rows(scope, now);
  }
  // Inserts the rows waiting, in their order, by the largest statements that fit.
  kelp::expected<void, Error> put_rows(std::string_view scope, std::int64_t now) {
    std::size_t at = 0, size_at = 0;
    while (at < rows.size()) {
      while (rows.size() - at < (kRowsPerInsert >> size_at)) ++size_at;  // one row always fits
      const std::size_t size = kRowsPerInsert >> size_at;
      Run r(insert_rows[size_at].get());
      r.text(1, scope).i64(2, now);
      for (std::size_t i = 0; i < size; ++i) {
        const Row& row = rows[at + i];
        const int k = 3 + 4 * static_cast<int>(i);
        r.text(k, row.kind).i64(k + 1, row.n).blob(k + 2, row.mac).blob(k + 3, row.stored);
      }
      if (r.step() != SQLITE_DONE) return kelp::make_unexpected(error());
      inserted += size;
      at += size;
    }
    rows.clear();
    return {};
  }

  // Records a use when the recorded one is more than an hour old. The row's `last_used_at`, read
  // with it, spares the UPDATE (a write transaction, with its file locks) when nothing would
  // change, which is nearly always.
  kelp::expected<void, Error> touch_entry(const ScopeId& scope, const EntityKind& kind, std::int64_t n,
                                          std::int64_t last_used, std::int64_t now) {
    if (last_used >= now - kTouchAfterSeconds) return {};
    Run r(touch.get());
    r.text(1, scope.str()).text(2, kind.str()).i64(3, n).i64(4, now).i64(5, kTouchAfterSeconds);
    if (r.step() != SQLITE_DONE) return kelp::make_unexpected(error());
    return {};
  }

  // One pair's numbering inside a write transaction: its counter and far reservations are read
  // once, the batch's numbers handed out in memory, and what moved written back once at the end
  // (see settle), in place of a statement or two per new value.
  struct Counter {
    const EntityKind* kind = nullptr;
    std::int64_t last = 0;             // the last number handed out
    bool moved = false;                // `last` is ahead of the file
    bool used = false;                 // the file holds values of the pair: a value is looked up first
    std::vector<std::int64_t> far;     // reserved apart, above the counter as read, ascending
    std::size_t reached = 0;           // far[0, reached) were passed over and are to be deleted
  };

  // The pair's counter as the file holds it (a pair never numbered starts at 0).
  kelp::expected<Counter, Error> read_pair(const ScopeId& scope, const EntityKind& kind) {
    Counter p;
    p.kind = &kind;
    {
      Run r(read_counter.get());
      r.text(1, scope.str()).text(2, kind.str());
      const int rc = r.step();
      if (rc == SQLITE_ROW) {
        // past the largest signed 64-bit integer SQLite's arithmetic turns to floating point
        if (!r.col_is(0, SQLITE_INTEGER)) return kelp::make_unexpected(Error::db("counter out of range for " + kind.str()));
        p.last = r.col_i64(0);
      } else if (rc != SQLITE_DONE) {
        return kelp::make_unexpected(error());
      }
    }
    {
      Run r(pair_used.get());
      r.text(1, scope.str()).text(2, kind.str());
      const int rc = r.step();
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return kelp::make_unexpected(error());
      p.used = rc == SQLITE_ROW;
    }
    Run r(read_far.get());
    r.text(1, scope.str()).text(2, kind.str()).i64(3, p.last);
    int rc;
    while ((rc = r.step()) == SQLITE_ROW) p.far.push_back(r.col_i64(0));
    if (rc != SQLITE_DONE) return kelp::make_unexpected(error());
    return p;
  }

  // The pair's next free number: one that no text reserved far ahead (see kelp_engine::ReserveAs).
  static kelp::expected<std::int64_t, Error> next_number(Counter& p) {
    for (;;) {
      // No placeholder can carry a larger number; the pair keeps its counter (rolled back).
      if (p.last < 0 || static_cast<std::uint64_t>(p.last) >= kelp_engine::kMaxPlaceholderNumber) {
        return kelp::make_unexpected(Error::exhausted(*p.kind));
      }
      ++p.last;
      p.moved = true;
      if (p.reached == p.far.size() || p.far[p.reached] != p.last) return p.last;
      ++p.reached;
    }
  }

  // The number of a value inside the caller's transaction: its own when stored (its use
  // recorded), else the pair's next free one, with the value stored encrypted under it. The
  // caller rolls back on failure, and settles the pair before it commits.
  kelp::expected<std::uint64_t, Error> number(Sealer& sealer, const ScopeId& scope, Counter& pair, const Mac& mac,
                                              std::string_view value, std::int64_t now) {
    const EntityKind& kind = *pair.kind;
    // A pair without values in the file cannot hold this one: no lookup needed. The values of the
    // batch numbered before it differ from it (the caller numbers each MAC once).
    if (pair.used) {
      std::int64_t n = 0, last_used = 0;
      bool found = false;
      {
        Run r(select_n.get());
        r.text(1, scope.str()).text(2, kind.str()).blob(3, mac);
        const int rc = r.step();
        if (rc == SQLITE_ROW) {
          found = true;
          n = r.col_i64(0);
          last_used = r.col_i64(1);
        } else if (rc != SQLITE_DONE) {
          return kelp::make_unexpected(error());
        }
      }
      if (found) {
        if (auto t = touch_entry(scope, kind, n, last_used, now); !t) return kelp::make_unexpected(t.error());
        return static_cast<std::uint64_t>(n);
      }
    }
    auto n = next_number(pair);
    if (!n) return kelp::make_unexpected(n.error());
    auto stored = sealer.seal(scope.str(), kind.str(), static_cast<std::uint64_t>(*n), value);
    if (!stored) return kelp::make_unexpected(stored.error());
    if (auto w = put_row(scope.str(), Row{kind.str(), *n, mac, std::move(*stored)}, now); !w) {
      return kelp::make_unexpected(w.error());
    }
    return static_cast<std::uint64_t>(*n);
  }

  // Writes what numbering moved: the counter, and the far reservations it passed over.
  kelp::expected<void, Error> settle(const ScopeId& scope, const Counter& p) {
    if (!p.moved) return {};
    {
      Run r(write_counter.get());
      r.text(1, scope.str()).text(2, p.kind->str()).i64(3, p.last);
      if (r.step() != SQLITE_DONE) return kelp::make_unexpected(error());
    }
    for (std::size_t i = 0; i < p.reached; ++i) {
      Run r(take_far.get());
      r.text(1, scope.str()).text(2, p.kind->str()).i64(3, p.far[i]);
      if (r.step() != SQLITE_DONE) return kelp::make_unexpected(error());
    }
    return {};
  }
};

struct SqliteVault::Caches {
  Lru<std::uint64_t> by_value{kCacheEntries};  // value_key -> number
  Lru<std::string> by_number{kCacheEntries};    // number_key -> value
};

SqliteVault::SqliteVault(std::unique_ptr<Connection> conn, Keys keys, std::int64_t ttl,
                         std::shared_ptr<const Clock> clock)
    : ttl_(std::max<std::int64_t>(ttl, 0)),
      clock_(std::move(clock)),
      keys_(std::move(keys)),
      conn_(std::move(conn)),
      caches_(std::make_unique<Caches>()) {}

SqliteVault::~SqliteVault() = default;

namespace {

// An error at open names the vault file: "database: {path}: {text}", or "{path}: {text}".
Error db_at(const fs::path& path, std::string_view text) { return Error::db(path.string() + ": " + std::string(text)); }
Error io_at(const fs::path& path, int e) { return Error::io(path.string() + ": " + errno_text(e)); }

// An opened file, with the schema's batch run and the key check read or (`may_bind`) written.
// A file that holds no vault (no meta table: an empty or cut-off file, or another database)
// is refused as damaged before anything is written to it.
kelp::expected<std::unique_ptr<SqliteVault::Connection>, Error> open_file(const fs::path& path, const Keys& keys,
                                                                          bool may_bind) {
  auto conn = std::make_unique<SqliteVault::Connection>();
  const int rc = sqlite3_open_v2(path.c_str(), &conn->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return kelp::make_unexpected(db_at(path, conn->db ? sqlite3_errmsg(conn->db) : sqlite3_errstr(rc)));
  if (!may_bind) {
    Stmt probe;
    const int p = sqlite3_prepare_v2(conn->db, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'meta'", -1,
                                     probe.out(), nullptr);
    if (p != SQLITE_OK) return kelp::make_unexpected(db_at(path, sqlite3_errmsg(conn->db)));
    Run r(probe.get());
    const int step = r.step();
    if (step == SQLITE_DONE) return kelp::make_unexpected(db_at(path, sqlite3_errstr(SQLITE_NOTADB)));
    if (step != SQLITE_ROW) return kelp::make_unexpected(db_at(path, sqlite3_errmsg(conn->db)));
  }
  char* msg = nullptr;
  if (sqlite3_exec(conn->db, kSchema, nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e = db_at(path, msg ? msg : sqlite3_errmsg(conn->db));
    sqlite3_free(msg);
    return kelp::make_unexpected(std::move(e));
  }

  // The key check binds a new file to this master key and refuses a file bound to another one
  // before anything is written.
  const Mac check = keys.mac({kKeyCheckLabel});
  const std::string_view check_bytes(reinterpret_cast<const char*>(check.data()), check.size());
  Stmt select;
  if (sqlite3_prepare_v2(conn->db, kSelectKeyCheck, -1, select.out(), nullptr) != SQLITE_OK) {
    return kelp::make_unexpected(db_at(path, sqlite3_errmsg(conn->db)));
  }
  Run r(select.get());
  const int step = r.step();
  if (step == SQLITE_ROW) {
    if (r.col_bytes(0) != check_bytes) return kelp::make_unexpected(Error::wrong_key());
  } else if (step == SQLITE_DONE) {
    Stmt insert;
    if (sqlite3_prepare_v2(conn->db, kInsertKeyCheck, -1, insert.out(), nullptr) != SQLITE_OK) {
      return kelp::make_unexpected(db_at(path, sqlite3_errmsg(conn->db)));
    }
    Run w(insert.get());
    w.blob(1, check);
    if (w.step() != SQLITE_DONE) return kelp::make_unexpected(db_at(path, sqlite3_errmsg(conn->db)));
  } else {
    return kelp::make_unexpected(db_at(path, sqlite3_errmsg(conn->db)));
  }
  return conn;
}

// A new vault is built under a temporary name (mode 0600; SQLite gives its -wal and -shm files
// the database's mode) and takes the vault's name only once its tables and key check are
// committed and written back into it, so a crash never leaves an empty file at that name. When
// another process put a vault there first, that one is used.
kelp::expected<void, Error> create_vault_file(const fs::path& path, const Keys& keys) {
  auto temp = kelp_platform::temp_path_beside(path);
  if (!temp) return kelp::make_unexpected(Error::io(path.string() + ": " + temp.error().message()));
  auto remove_temp = [&] {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      fs::path p = *temp;
      p += suffix;
      ::unlink(p.c_str());
    }
  };
  {
    auto conn = open_file(*temp, keys, true);
    if (!conn) {
      remove_temp();
      return kelp::make_unexpected(conn.error());
    }
    // Closing the last connection copies the log into the file and removes the log; checkpoint
    // first so that a failure shows here.
    if (sqlite3_wal_checkpoint_v2((*conn)->db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK) {
      Error e = db_at(path, sqlite3_errmsg((*conn)->db));
      conn->reset();
      remove_temp();
      return kelp::make_unexpected(std::move(e));
    }
  }
  const int rc = ::link(temp->c_str(), path.c_str());
  const int e = errno;
  remove_temp();
  if (rc != 0 && e != EEXIST) return kelp::make_unexpected(io_at(path, e));
  (void)kelp_platform::sync_parent(path);
  return {};
}

}  // namespace

kelp::expected<std::shared_ptr<SqliteVault>, Error> SqliteVault::open(const fs::path& path, const MasterKey& master_key,
                                                                      std::int64_t ttl_seconds,
                                                                      std::shared_ptr<const Clock> clock) {
  if (auto ec = kelp_platform::make_private_dirs(path.parent_path()))
    return kelp::make_unexpected(Error::io(path.parent_path().string() + ": " + ec.message()));
  auto keys = Keys::derive(master_key);
  if (!keys) return kelp::make_unexpected(keys.error());

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return kelp::make_unexpected(io_at(path, errno));
    if (auto c = create_vault_file(path, *keys); !c) return kelp::make_unexpected(c.error());
  }
  auto conn = open_file(path, *keys, false);
  if (!conn) return kelp::make_unexpected(conn.error());
  if (auto p = (*conn)->prepare(); !p) return kelp::make_unexpected(db_at(path, p.error().detail));
  std::shared_ptr<SqliteVault> vault(
      new SqliteVault(std::move(*conn), std::move(*keys), ttl_seconds, clock ? std::move(clock) : system_clock()));
  // The one count of the table; from here on the figures move with every change.
  vault->recount(*vault->conn_);
  // The log is copied back on a thread of its own; the hook takes the place of SQLite's copy at
  // commit.
  vault->checkpointer_ = Checkpointer::start(path);
  if (Checkpointer* cp = vault->checkpointer_.get()) {
    sqlite3_wal_hook(
        vault->conn_->db,
        [](void* arg, sqlite3* db, const char*, int frames) {
          static_cast<Checkpointer*>(arg)->committed(db, frames);
          return SQLITE_OK;
        },
        cp);
  }
  return vault;
}

kelp::expected<std::uint64_t, kelp_engine::VaultError> SqliteVault::get_or_create(const ScopeId& scope,
                                                                                  const EntityKind& kind,
                                                                                  std::string_view value) {
  auto n = number_of(scope, kind, value);
  if (!n) return kelp::make_unexpected(n.error().to_engine());
  return *n;
}

kelp::expected<std::uint64_t, Error> SqliteVault::number_of(const ScopeId& scope, const EntityKind& kind,
                                                            std::string_view value) {
  // A batch of one: answered from the cache when known, else written in its own transaction.
  const kelp_engine::KindValue one[] = {{kind, value}};
  auto n = numbers_of(scope, one);
  if (!n) return kelp::make_unexpected(std::move(n.error()));
  return n->front();
}

kelp::expected<std::vector<std::uint64_t>, kelp_engine::VaultError> SqliteVault::get_or_create_all(
    const ScopeId& scope, std::span<const kelp_engine::KindValue> values) {
  auto n = numbers_of(scope, values);
  if (!n) return kelp::make_unexpected(n.error().to_engine());
  return std::move(*n);
}

kelp::expected<std::vector<std::uint64_t>, Error> SqliteVault::numbers_of(
    const ScopeId& scope, std::span<const kelp_engine::KindValue> values) {
  const std::int64_t now = clock_->now();
  std::vector<std::string> cache_keys;
  cache_keys.reserve(values.size());
  for (const auto& v : values) cache_keys.push_back(value_key(scope, v.kind, v.value));
  std::vector<std::uint64_t> numbers(values.size(), 0);  // 0: not known yet (numbers start at 1)
  std::vector<std::size_t> missing;
  missing.reserve(values.size());
  {
    std::lock_guard lock(caches_mu_);
    // A request with more distinct values than the cache holds would put out its own first
    // values while it puts in its last, and the next request of the conversation, which sends
    // them all again, would find none of them: a MAC and a row read each, per value. The cache
    // of numbers grows to the largest batch (13,440 values for a chat body of 32 MiB, some MiB
    // of the process), which the request itself held several times over.
    caches_->by_value.hold_at_least(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (const std::uint64_t* n = caches_->by_value.get(cache_keys[i], now)) {
        numbers[i] = *n;
      } else {
        missing.push_back(i);
      }
    }
  }
  if (missing.empty()) return numbers;
  std::vector<Mac> macs(values.size());  // of the values the cache did not answer
  for (const std::size_t i : missing) macs[i] = keys_.mac({scope.str(), values[i].kind.str(), values[i].value});

  // One write transaction for all of them: the new values are on disk together, before any of
  // their numbers is handed out, and a failure leaves none of them (their numbers are given
  // again, as they never left).
  {
    std::lock_guard lock(conn_mu_);
    Connection& c = *conn_;
    if (auto b = c.run(c.begin_write); !b) return c.abort(b.error());
    c.inserted = 0;
    c.rows.clear();
    Sealer sealer(keys_, missing.size());
    std::vector<Connection::Counter> pairs;  // a batch holds a few kinds
    std::unordered_map<Mac, std::uint64_t, MacHash> numbered;  // a value listed twice
    numbered.reserve(missing.size());
    for (const std::size_t i : missing) {
      if (auto it = numbered.find(macs[i]); it != numbered.end()) {
        numbers[i] = it->second;
        continue;
      }
      const EntityKind& kind = values[i].kind;
      auto pair = std::find_if(pairs.begin(), pairs.end(), [&](const Connection::Counter& p) { return *p.kind == kind; });
      if (pair == pairs.end()) {
        auto read = c.read_pair(scope, kind);
        if (!read) return c.abort(read.error());
        pair = pairs.insert(pairs.end(), std::move(*read));
      }
      auto n = c.number(sealer, scope, *pair, macs[i], values[i].value, now);
      if (!n) return c.abort(n.error());
      numbers[i] = *n;
      numbered.emplace(macs[i], *n);
    }
    if (auto w = c.put_rows(scope.str(), now); !w) return c.abort(w.error());
    for (const Connection::Counter& p : pairs) {
      if (auto w = c.settle(scope, p); !w) return c.abort(w.error());
    }
    if (auto k = c.run(c.commit); !k) return c.abort(k.error());
    note_added(c.inserted, now);
  }
  std::lock_guard cache_lock(caches_mu_);
  for (const std::size_t i : missing) {
    caches_->by_value.put(std::move(cache_keys[i]), numbers[i], now);
    caches_->by_number.put(number_key(scope, values[i].kind, numbers[i]), std::string(values[i].value), now);
  }
  return numbers;
}

kelp::expected<std::optional<std::string>, kelp_engine::VaultError> SqliteVault::lookup(const ScopeId& scope,
                                                                                       const EntityKind& kind,
                                                                                       std::uint64_t n) {
  auto v = value_of(scope, kind, n);
  if (!v) return kelp::make_unexpected(v.error().to_engine());
  return std::move(*v);
}

kelp::expected<std::optional<std::string>, Error> SqliteVault::value_of(const ScopeId& scope, const EntityKind& kind,
                                                                        std::uint64_t n) {
  // numbers are stored as signed 64-bit integers: a larger one was never stored
  if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::optional<std::string>();
  const std::int64_t now = clock_->now();
  std::string key = number_key(scope, kind, n);
  {
    std::lock_guard lock(caches_mu_);
    if (const std::string* v = caches_->by_number.get(key, now)) return std::optional<std::string>(*v);
  }

  std::lock_guard lock(conn_mu_);
  Connection& c = *conn_;
  std::string stored;
  std::int64_t last_used = 0;
  {
    Run r(c.select_ct.get());
    r.text(1, scope.str()).text(2, kind.str()).i64(3, static_cast<std::int64_t>(n));
    const int rc = r.step();
    if (rc == SQLITE_DONE) return std::optional<std::string>();
    if (rc != SQLITE_ROW) return kelp::make_unexpected(c.error());
    stored = r.col_bytes(0);
    last_used = r.col_i64(1);
  }
  auto value = keys_.decrypt(scope.str(), kind.str(), n, stored);
  if (!value) return kelp::make_unexpected(value.error());
  // The value was read: a failed bookkeeping write (the file busy or read-only) must not turn it
  // into a missing one, which would leave its placeholder unrestored in the answer.
  if (auto t = c.touch_entry(scope, kind, static_cast<std::int64_t>(n), last_used, now); !t) {
    spdlog::warn("vault: the last use of a {} value was not recorded: {}", kind.name(), t.error().message());
  }
  std::lock_guard cache_lock(caches_mu_);
  caches_->by_number.put(std::move(key), *value, now);
  return std::optional<std::string>(std::move(*value));
}

kelp::expected<void, kelp_engine::VaultError> SqliteVault::reserve(const ScopeId& scope, const EntityKind& kind,
                                                                   std::uint64_t n) {
  auto r = reserve_number(scope, kind, n);
  if (!r) return kelp::make_unexpected(r.error().to_engine());
  return {};
}

kelp::expected<void, Error> SqliteVault::reserve_number(const ScopeId& scope, const EntityKind& kind,
                                                        std::uint64_t n) {
  // No placeholder carries a larger number.
  if (n > kelp_engine::kMaxPlaceholderNumber) return {};
  std::lock_guard lock(conn_mu_);
  Connection& c = *conn_;
  if (auto b = c.run(c.begin); !b) return c.abort(b.error());
  std::int64_t last = 0;
  {
    Run r(c.reserve_counter.get());
    r.text(1, scope.str()).text(2, kind.str());
    if (r.step() != SQLITE_ROW) return c.abort(c.error());
    last = r.col_i64(0);
  }
  auto as = kelp_engine::reserve_as(last < 0 ? 0 : static_cast<std::uint64_t>(last), n);
  const auto bind = [&](Run& r) { r.text(1, scope.str()).text(2, kind.str()).i64(3, static_cast<std::int64_t>(n)); };
  if (as == kelp_engine::ReserveAs::counter) {
    // held far already: it stays so, and reserving it again changes nothing (as in MemoryVault)
    Run r(c.held_far.get());
    bind(r);
    const int step = r.step();
    if (step == SQLITE_ROW) as = kelp_engine::ReserveAs::nothing;
    else if (step != SQLITE_DONE) return c.abort(c.error());
  }
  if (as == kelp_engine::ReserveAs::counter) {
    for (Stmt* s : {&c.raise_counter, &c.drop_far}) {
      Run r(s->get());
      bind(r);
      if (r.step() != SQLITE_DONE) return c.abort(c.error());
    }
  } else if (as == kelp_engine::ReserveAs::far) {
    std::int64_t held = 0;
    {
      Run r(c.count_far.get());
      r.text(1, scope.str()).text(2, kind.str());
      if (r.step() != SQLITE_ROW) return c.abort(c.error());
      held = r.col_i64(0);
    }
    if (held < static_cast<std::int64_t>(kelp_engine::kFarReservations)) {
      Run r(c.insert_far.get());
      bind(r);
      if (r.step() != SQLITE_DONE) return c.abort(c.error());
    }
  }
  if (auto k = c.run(c.commit); !k) return c.abort(k.error());
  return {};
}

ScopeId SqliteVault::conversation_scope(std::string_view conversation_id) {
  return ScopeId::keyed(keys_.scope_key(), conversation_id);
}

kelp::expected<void, Error> SqliteVault::bind_scope(std::string_view response_id, const ScopeId& scope) {
  const Mac mac = keys_.mac({"response", response_id});
  const std::int64_t now = clock_->now();
  std::lock_guard lock(conn_mu_);
  Connection& c = *conn_;
  Run r(c.bind.get());
  r.blob(1, mac).text(2, scope.str()).i64(3, now);
  if (r.step() != SQLITE_DONE) return kelp::make_unexpected(c.error());
  return {};
}

kelp::expected<std::optional<ScopeId>, Error> SqliteVault::bound_scope(std::string_view response_id) {
  const Mac mac = keys_.mac({"response", response_id});
  std::lock_guard lock(conn_mu_);
  Connection& c = *conn_;
  Run r(c.bound.get());
  r.blob(1, mac);
  const int rc = r.step();
  if (rc == SQLITE_DONE) return std::optional<ScopeId>();
  if (rc != SQLITE_ROW) return kelp::make_unexpected(c.error());
  return std::optional<ScopeId>(ScopeId::from_text(std::string(r.col_bytes(0))));
}

kelp::expected<VaultInfo, Error> SqliteVault::info() {
  {
    std::lock_guard lock(figures_mu_);
    if (figures_.known) return VaultInfo{figures_.entries, figures_.oldest_created_at, true};
  }
  std::lock_guard lock(conn_mu_);
  recount(*conn_);
  std::lock_guard figures_lock(figures_mu_);
  if (!figures_.known) return kelp::make_unexpected(conn_->error());
  return VaultInfo{figures_.entries, figures_.oldest_created_at, true};
}

void SqliteVault::recount(Connection& c) {
  Figures counted;
  {
    Run r(c.info.get());
    if (r.step() == SQLITE_ROW) {
      counted.entries = static_cast<std::uint64_t>(r.col_i64(0));
      if (!r.col_is(1, SQLITE_NULL)) counted.oldest_created_at = r.col_i64(1);
      counted.known = true;
    }
  }
  std::lock_guard lock(figures_mu_);
  figures_ = counted;
}

int SqliteVault::truncate_log(Connection& c) {
  // Never alongside the thread's copy, which would make this one fail as busy.
  std::unique_lock<std::mutex> lock;
  if (checkpointer_) lock = std::unique_lock(checkpointer_->copy_mutex());
  return sqlite3_wal_checkpoint_v2(c.db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

void SqliteVault::note_added(std::uint64_t n, std::int64_t created_at) {
  if (n == 0) return;
  std::lock_guard lock(figures_mu_);
  figures_.entries += n;
  if (!figures_.oldest_created_at || created_at < *figures_.oldest_created_at) figures_.oldest_created_at = created_at;
}

// Both purge and clear drop the caches after releasing the connection, also when a statement
// failed: the rows deleted before the failure must not keep answering from memory.
kelp::expected<std::uint64_t, Error> SqliteVault::purge_expired() {
  // Values expire by last use, response bindings by age.
  const std::int64_t cutoff = clock_->now() - ttl_;
  auto result = [&]() -> kelp::expected<std::uint64_t, Error> {
    std::lock_guard lock(conn_mu_);
    Connection& c = *conn_;
    std::uint64_t deleted = 0;
    std::optional<std::int64_t> oldest_deleted;
    {
      Run r(c.purge_entries.get());
      r.i64(1, cutoff);
      int rc;
      while ((rc = r.step()) == SQLITE_ROW) {
        ++deleted;
        const std::int64_t created = r.col_i64(0);
        if (!oldest_deleted || created < *oldest_deleted) oldest_deleted = created;
      }
      if (rc != SQLITE_DONE) {
        // The statement is undone, but whether wholly is the database's to say.
        Error e = c.error();
        recount(c);
        return kelp::make_unexpected(std::move(e));
      }
    }
    bool moved = false;  // the figures followed the deletion without a count
    {
      std::lock_guard figures_lock(figures_mu_);
      Figures& f = figures_;
      // Deleting entries newer than the oldest leaves the oldest in place.
      if (f.known && deleted <= f.entries &&
          (!oldest_deleted || (f.oldest_created_at && *oldest_deleted > *f.oldest_created_at))) {
        f.entries -= deleted;
        moved = true;
      }
    }
    // The oldest entry went, or the figures were in doubt: only a count finds the next oldest.
    // That scan runs at most once per purge, never for a status.
    if (!moved) recount(c);
    {
      Run r(c.purge_responses.get());
      r.i64(1, cutoff);
      if (r.step() != SQLITE_DONE) return kelp::make_unexpected(c.error());
    }
    // Secure deletion overwrites the rows in the pages, but the pages as they were live on in the
    // write-ahead log until a checkpoint: copy everything back and truncate the log, so purged
    // ciphertexts and MACs are really gone from the disk.
    if (deleted > 0 || sqlite3_changes64(c.db) > 0) {
      // The rows are gone either way; a log that cannot be truncated now is next time.
      if (truncate_log(c) != SQLITE_OK) {
        spdlog::warn("vault: the log still holds purged values until the next purge: {}", sqlite3_errmsg(c.db));
      }
    }
    return deleted;
  }();
  clear_caches();
  return result;
}

kelp::expected<void, Error> SqliteVault::clear() {
  auto result = [&]() -> kelp::expected<void, Error> {
    std::lock_guard lock(conn_mu_);
    Connection& c = *conn_;
    if (sqlite3_exec(c.db, "DELETE FROM entries; DELETE FROM responses; VACUUM;", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
      // The rows may be gone even so (each statement of the batch commits on its own).
      Error e = c.error();
      recount(c);
      return kelp::make_unexpected(std::move(e));
    }
    {
      std::lock_guard figures_lock(figures_mu_);
      figures_ = Figures{0, std::nullopt, true};
    }
    // VACUUM rewrote the file through the write-ahead log, whose older frames still hold the
    // deleted rows (encrypted, but a user who clears expects them gone): copy everything back
    // and truncate the log to nothing.
    if (truncate_log(c) != SQLITE_OK) return kelp::make_unexpected(c.error());
    return {};
  }();
  clear_caches();
  return result;
}

namespace {

// One row of a scope as the file holds it: kind, number and the sealed value.
struct StoredRow {
  std::string kind;
  std::int64_t n;
  std::string stored;
};

// Appends the rows `scope` holds to `rows`; false when the read fails (the connection has the error).
bool read_rows(SqliteVault::Connection& c, const ScopeId& scope, std::vector<StoredRow>& rows) {
  Run r(c.adopt_rows.get());
  r.text(1, scope.str());
  int rc;
  while ((rc = r.step()) == SQLITE_ROW) rows.push_back({std::string(r.col_bytes(0)), r.col_i64(1), std::string(r.col_bytes(2))});
  return rc == SQLITE_DONE;
}

}  // namespace

kelp::expected<bool, Error> SqliteVault::adopt(const ScopeId& from, const ScopeId& to) {
  if (from == to) return false;
  std::lock_guard lock(conn_mu_);
  Connection& c = *conn_;
  if (auto b = c.run(c.begin); !b) return c.abort(b.error());
  {
    Run r(c.adopt_probe.get());
    r.text(1, to.str());
    const int rc = r.step();
    if (rc == SQLITE_ROW) {
      c.roll_back();
      return false;
    }
    if (rc != SQLITE_DONE) return c.abort(c.error());
  }
  for (Stmt* s : {&c.adopt_counters, &c.adopt_far}) {
    Run r(s->get());
    r.text(1, from.str()).text(2, to.str());
    if (r.step() != SQLITE_DONE) return c.abort(c.error());
  }
  std::vector<StoredRow> rows;
  if (!read_rows(c, from, rows)) return c.abort(c.error());
  const std::int64_t now = clock_->now();
  c.inserted = 0;
  Sealer sealer(keys_, rows.size());
  for (const StoredRow& row : rows) {
    auto kind = EntityKind::make(row.kind);
    if (!kind) return c.abort(Error::decrypt());
    auto value = keys_.decrypt(from.str(), kind->str(), static_cast<std::uint64_t>(row.n), row.stored);
    if (!value) return c.abort(value.error());
    const Mac mac = keys_.mac({to.str(), kind->str(), *value});
    auto stored = sealer.seal(to.str(), kind->str(), static_cast<std::uint64_t>(row.n), *value);
    if (!stored) return c.abort(stored.error());
    if (auto w = c.insert(to.str(), kind->str(), row.n, mac, *stored, now); !w) return c.abort(w.error());
  }
  if (auto k = c.run(c.commit); !k) return c.abort(k.error());
  note_added(c.inserted, now);
  return true;
}

kelp::expected<void, Error> SqliteVault::number_apart(const ScopeId& scope) {
  std::lock_guard lock(conn_mu_);
  Connection& c = *conn_;
  Run r(c.number_apart.get());
  r.text(1, scope.str());
  if (r.step() != SQLITE_DONE) return kelp::make_unexpected(c.error());
  return {};
}

kelp::expected<bool, Error> SqliteVault::adopt_apart(const ScopeId& from, const ScopeId& to) {
  if (from == to) return false;
  std::lock_guard lock(conn_mu_);
  Connection& c = *conn_;
  if (auto b = c.run(c.begin_write); !b) return c.abort(b.error());
  std::vector<StoredRow> rows;
  if (!read_rows(c, from, rows)) return c.abort(c.error());
  // One step of the check: SQLITE_ROW when the statement finds a row, SQLITE_DONE when not.
  auto found = [&](Stmt& stmt, const std::string& kind, std::int64_t n, std::string* stored) -> int {
    Run r(stmt.get());
    r.text(1, to.str()).text(2, kind).i64(3, n);
    const int rc = r.step();
    if (rc == SQLITE_ROW && stored) *stored = r.col_bytes(0);
    return rc;
  };
  struct Copy {
    std::string kind;
    std::int64_t n;
    Mac mac;
    std::string value;
  };
  std::vector<Copy> copies;
  for (const StoredRow& row : rows) {
    auto kind = EntityKind::make(row.kind);
    if (!kind) return c.abort(Error::decrypt());
    auto value = keys_.decrypt(from.str(), kind->str(), static_cast<std::uint64_t>(row.n), row.stored);
    if (!value) return c.abort(value.error());
    std::string held;
    int rc = found(c.select_ct, row.kind, row.n, &held);
    if (rc == SQLITE_ROW) {
      auto there = keys_.decrypt(to.str(), kind->str(), static_cast<std::uint64_t>(row.n), held);
      if (!there) return c.abort(there.error());
      if (*there != *value) {
        c.roll_back();
        return false;
      }
      continue;  // there already
    }
    if (rc != SQLITE_DONE) return c.abort(c.error());
    const Mac mac = keys_.mac({to.str(), kind->str(), *value});
    {
      Run r(c.select_n.get());
      r.text(1, to.str()).text(2, row.kind).blob(3, mac);
      rc = r.step();
      if (rc == SQLITE_ROW) continue;  // known there by another number
      if (rc != SQLITE_DONE) return c.abort(c.error());
    }
    {
      Run r(c.read_counter.get());
      r.text(1, to.str()).text(2, row.kind);
      rc = r.step();
      if (rc == SQLITE_ROW && r.col_i64(0) >= row.n) {
        c.roll_back();
        return false;
      }
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return c.abort(c.error());
    }
    rc = found(c.held_far, row.kind, row.n, nullptr);
    if (rc == SQLITE_ROW) {
      c.roll_back();
      return false;
    }
    if (rc != SQLITE_DONE) return c.abort(c.error());
    copies.push_back({row.kind, row.n, mac, std::move(*value)});
  }
  {
    Run r(c.apart_counters.get());
    r.text(1, from.str()).text(2, to.str());
    if (r.step() != SQLITE_DONE) return c.abort(c.error());
  }
  const std::int64_t now = clock_->now();
  c.inserted = 0;
  Sealer sealer(keys_, copies.size());
  for (const Copy& copy : copies) {
    auto stored = sealer.seal(to.str(), copy.kind, static_cast<std::uint64_t>(copy.n), copy.value);
    if (!stored) return c.abort(stored.error());
    if (auto w = c.insert(to.str(), copy.kind, copy.n, copy.mac, *stored, now); !w) return c.abort(w.error());
  }
  if (auto k = c.run(c.commit); !k) return c.abort(k.error());
  note_added(c.inserted, now);
  return true;
}

void SqliteVault::clear_caches() {
  std::lock_guard lock(caches_mu_);
  caches_->by_value.clear();
  caches_->by_number.clear();
}

}  // namespace kelp_vault
