#include "vault/sqlite_vault.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <numeric>
#include <set>
#include <span>
#include <thread>
#include <tuple>

#include "engine/placeholder.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

using kelp_engine::EntityKind;
using kelp_engine::ScopeId;
using kelp_engine::kinds::email;
using kelp_engine::kinds::phone;
using kelp_testing::FakeClock;
using kelp_testing::read_file;
using kelp_testing::TempDir;
using kelp_vault::MasterKey;
using kelp_vault::SqliteVault;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kStart = 1'700'000'000;


MasterKey key_of(std::uint8_t first) {
  MasterKey k;
  std::iota(k.begin(), k.end(), first);
  return k;
}

const ScopeId s = ScopeId::profile("s");
const ScopeId t = ScopeId::profile("t");

using kelp_testing::mode_of;

// The database read and written behind the vault's back, with a connection of its own.
class Raw {
 public:
  explicit Raw(const fs::path& p) { EXPECT_EQ(sqlite3_open(p.c_str(), &db_), SQLITE_OK); }
  ~Raw() { sqlite3_close(db_); }
  // Every column of every row as bytes.
  std::vector<std::vector<std::string>> query(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const char* b = static_cast<const char*>(sqlite3_column_blob(st, c));
        row.emplace_back(b ? std::string(b, static_cast<std::size_t>(sqlite3_column_bytes(st, c))) : std::string());
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return rows;
  }
  void exec(const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

// The default VFS while it lives, counting the files SQLite opens to undo one statement alone
// (statement journals, written to the temporary folder once they outgrow memory).
class StatementJournals {
 public:
  StatementJournals() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "kelp-test-statement-journals";
    vfs_.xOpen = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
      if (flags & SQLITE_OPEN_SUBJOURNAL) ++opened_;
      return real_->xOpen(real_, name, file, flags, out_flags);
    };
    opened_ = 0;
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
  }
  ~StatementJournals() { sqlite3_vfs_unregister(&vfs_); }
  int opened() const { return opened_; }

 private:
  static inline sqlite3_vfs* real_ = nullptr;
  static inline std::atomic<int> opened_ = 0;
  sqlite3_vfs vfs_{};
};

class SqliteVaultTest : public ::testing::Test {
 protected:
  std::shared_ptr<SqliteVault> open(const MasterKey& key = key_of(0), std::int64_t ttl = kDay) {
    auto v = SqliteVault::open(path, key, ttl, clock);
    EXPECT_TRUE(v) << v.error().message();
    return v ? *v : nullptr;
  }
  static std::uint64_t num(SqliteVault& v, const ScopeId& sc, const EntityKind& k, std::string_view x) {
    auto n = v.get_or_create(sc, k, x);
    EXPECT_TRUE(n) << n.error().message;
    return n ? *n : 0;
  }
  static std::optional<std::string> value(SqliteVault& v, const ScopeId& sc, const EntityKind& k, std::uint64_t n) {
    auto r = v.lookup(sc, k, n);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::nullopt;
  }
  // "{prefix}{i}@example.com" for i from 0 to count - 1.
  static std::vector<std::string> emails(int count, const std::string& prefix = "user") {
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) texts.push_back(prefix + std::to_string(i) + "@example.com");
    return texts;
  }
  // The texts as one batch of e-mail addresses (viewing them).
  static std::vector<kelp_engine::KindValue> email_batch(std::span<const std::string> texts) {
    std::vector<kelp_engine::KindValue> batch;
    for (const std::string& text : texts) batch.push_back({email(), text});
    return batch;
  }
  // Kind and number of every row in the file.
  std::vector<std::vector<std::string>> stored_numbers() {
    return Raw(path).query("SELECT kind, CAST(n AS TEXT) FROM entries ORDER BY kind, n");
  }
  std::string bytes_on_disk() {
    std::string all;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::path p = path;
      p += suffix;
      if (fs::exists(p)) all += read_file(p);
    }
    return all;
  }

  TempDir dir;
  fs::path path = dir / "data" / "kelp-vault.db";
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kStart);
};

}  // namespace

TEST_F(SqliteVaultTest, NewFileIsPrivateAndBoundToTheKey) {
  auto v = open();
  ASSERT_TRUE(v);
  num(*v, s, email(), "a@b.c");  // the write-ahead log and its index now exist too
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path p = path;
    p += suffix;
    SCOPED_TRACE(p);
    ASSERT_TRUE(fs::exists(p));
    EXPECT_EQ(mode_of(p), 0600u);
  }
  auto rows = Raw(path).query("SELECT value FROM meta WHERE key = 'key_check'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(kelp_vault::to_hex({reinterpret_cast<const std::uint8_t*>(rows[0][0].data()), rows[0][0].size()}),
            "5c13bd7df7a6f609e5aa95f0b275f267a4ee5cab31b92447169697dbe16cb267");
  auto info = v->info().value();
  EXPECT_TRUE(info.persistent);
  EXPECT_EQ(info.entries, 1u);
  EXPECT_EQ(info.oldest_created_at, kStart);
}

TEST_F(SqliteVaultTest, ExistingFileKeepsItsMode) {
  ASSERT_TRUE(open());
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(open());
  EXPECT_EQ(mode_of(path), 0640u);
}

// A new vault is built under another name and moved into place whole: nothing but the vault's
// own files stays in the folder, which is created private whatever the umask.
TEST_F(SqliteVaultTest, NewVaultAppearsWholeInAPrivateFolder) {
  const mode_t old = ::umask(0);
  auto v = SqliteVault::open(path, key_of(0), kDay, clock);
  ::umask(old);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  for (const auto& e : fs::directory_iterator(path.parent_path()))
    EXPECT_TRUE(e.path().filename().string().starts_with("kelp-vault.db")) << e.path();
  // Another connection sees the tables and the key check in the file itself.
  EXPECT_EQ(Raw(path).query("SELECT 1 FROM meta WHERE key = 'key_check'").size(), 1u);
}

TEST_F(SqliteVaultTest, RestartKeepsNumbersScopesAndBindings) {
  const ScopeId conv = [&] {
    auto v = open();
    EXPECT_EQ(num(*v, s, email(), "a@b.c"), 1u);
    EXPECT_EQ(num(*v, s, email(), "d@e.f"), 2u);
    EXPECT_EQ(num(*v, s, phone(), "+1 555 0100"), 1u);
    EXPECT_TRUE(v->reserve(t, email(), 9));
    const ScopeId c = v->conversation_scope("conversation-1");
    EXPECT_EQ(num(*v, c, email(), "a@b.c"), 1u);
    EXPECT_TRUE(v->bind_scope("resp_1", c));
    return c;
  }();
  // the scope key comes from the master key: fixed for the key 00 01 .. 1f
  EXPECT_EQ(conv.str(), "conv:69473d68805b1c75615671a2ac9f5cf3");

  clock->set(kStart + 10);
  auto v = open();
  EXPECT_EQ(v->conversation_scope("conversation-1"), conv);
  EXPECT_EQ(v->bound_scope("resp_1").value(), conv);
  EXPECT_EQ(num(*v, s, email(), "d@e.f"), 2u);
  EXPECT_EQ(num(*v, s, email(), "a@b.c"), 1u);
  EXPECT_EQ(value(*v, s, phone(), 1), "+1 555 0100");
  EXPECT_EQ(value(*v, conv, email(), 1), "a@b.c");
  EXPECT_EQ(num(*v, s, email(), "new"), 3u);
  EXPECT_EQ(num(*v, t, email(), "new"), 10u);
  EXPECT_EQ(v->info().value().entries, 6u);
}

TEST_F(SqliteVaultTest, SameValueInTwoScopesSharesNothingOnDisk) {
  auto v = open();
  num(*v, s, email(), "a@b.c");
  num(*v, t, email(), "a@b.c");
  auto rows = Raw(path).query("SELECT scope, value_mac, value_ct FROM entries ORDER BY scope");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0][1], rows[1][1]);
  EXPECT_NE(rows[0][2], rows[1][2]);
  EXPECT_EQ(rows[0][1].size(), 32u);
  EXPECT_EQ(rows[0][2].size(), std::string("a@b.c").size() + 28);
}

TEST_F(SqliteVaultTest, NothingInClearOnDisk) {
  const std::vector<std::string> secrets = {"alice.secret@example.com", "+44 20 7946 0958", "sk-live-abcdef123456",
                                            "resp_SECRET_123", "conversation-SECRET-77"};
  auto v = open();
  const ScopeId conv = v->conversation_scope(secrets[4]);
  num(*v, s, email(), secrets[0]);
  num(*v, conv, phone(), secrets[1]);
  num(*v, s, kelp_engine::kinds::secret(), secrets[2]);
  ASSERT_TRUE(v->bind_scope(secrets[3], conv));
  ASSERT_TRUE(v->adopt(s, ScopeId::profile("copy")));
  ASSERT_TRUE(v->lookup(s, email(), 1));
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    const std::string disk = bytes_on_disk();
    ASSERT_FALSE(disk.empty());
    for (const auto& x : secrets) EXPECT_EQ(disk.find(x), std::string::npos) << x;
  };
  ASSERT_TRUE(fs::exists(fs::path(path.string() + "-wal")));
  check("while open");
  ASSERT_TRUE(v->clear());
  check("after clear");
  v.reset();
  check("after close");
}

TEST_F(SqliteVaultTest, WrongKeyIsRefusedAndFileUntouched) {
  {
    auto v = open(key_of(0));
    num(*v, s, email(), "a@b.c");
  }
  const std::string before = read_file(path);
  auto other = SqliteVault::open(path, key_of(1), kDay, clock);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "the vault was created with a different key; refusing to open it");
  EXPECT_EQ(read_file(path), before);
  auto v = open(key_of(0));
  EXPECT_EQ(value(*v, s, email(), 1), "a@b.c");
}

TEST_F(SqliteVaultTest, TamperedOrMovedCiphertextFailsOnlyItsRow) {
  {
    auto v = open();
    for (const char* x : {"one", "two", "three", "four"}) num(*v, s, email(), x);
    num(*v, s, phone(), "five");
    num(*v, t, email(), "six");
  }
  {
    Raw raw(path);
    // a byte changed in row 1; row 2's ciphertext copied onto row 3 (another number), onto the
    // phone row (another kind) and onto t's row (another scope)
    raw.exec("UPDATE entries SET value_ct = substr(value_ct, 1, 14) || x'00' || substr(value_ct, 16) "
             "WHERE scope = 'profile:s' AND kind = 'EMAIL' AND n = 1");
    raw.exec("UPDATE entries SET value_ct = (SELECT value_ct FROM entries WHERE scope = 'profile:s' AND "
             "kind = 'EMAIL' AND n = 2) WHERE (scope = 'profile:s' AND n = 3) OR kind = 'PHONE' OR scope = 'profile:t'");
  }
  auto v = open();
  struct Case {
    ScopeId scope;
    EntityKind kind;
    std::uint64_t n;
  };
  for (const Case& c : {Case{s, email(), 1}, Case{s, email(), 3}, Case{s, phone(), 1}, Case{t, email(), 1}}) {
    SCOPED_TRACE(c.scope.str() + " " + c.kind.str() + " " + std::to_string(c.n));
    auto r = v->lookup(c.scope, c.kind, c.n);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "decryption failed for a vault entry");
    EXPECT_EQ(r.error().kind, kelp_engine::VaultError::Kind::corrupt);
  }
  EXPECT_EQ(value(*v, s, email(), 2), "two");
  EXPECT_EQ(value(*v, s, email(), 4), "four");
  // finding a number never decrypts
  EXPECT_EQ(num(*v, s, email(), "three"), 3u);
  // adoption fails as a whole and changes nothing
  auto adopted = v->adopt(s, ScopeId::profile("new"));
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error().message(), "decryption failed for a vault entry");
  EXPECT_TRUE(Raw(path).query("SELECT 1 FROM counters WHERE scope = 'profile:new'").empty());
}

// What clearing adds on disk: the write-ahead log is checkpointed to nothing, and numbers go on
// after a restart where they stopped.
TEST_F(SqliteVaultTest, ClearEmptiesTheLogAndKeepsNumbersAcrossARestart) {
  auto v = open();
  for (const char* x : {"a", "b", "c"}) num(*v, s, email(), x);
  ASSERT_TRUE(v->clear());
  EXPECT_EQ(fs::file_size(path.string() + "-wal"), 0u);  // checkpointed to nothing
  EXPECT_EQ(num(*v, s, email(), "a"), 4u);
  v.reset();
  EXPECT_EQ(num(*open(), s, email(), "d"), 5u);
}

// Another reader keeps the log from being truncated: clear reports it, and the values it did
// delete no longer answer from the caches either.
TEST_F(SqliteVaultTest, FailedClearStillDropsTheCaches) {
  auto v = open();
  num(*v, s, email(), "a");
  ASSERT_EQ(value(*v, s, email(), 1), "a");  // cached
  Raw reader(path);
  reader.exec("BEGIN");
  ASSERT_EQ(reader.query("SELECT count(*) FROM entries").size(), 1u);
  auto r = v->clear();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("database: ", 0), 0u) << r.error().message();
  reader.exec("COMMIT");
  EXPECT_FALSE(value(*v, s, email(), 1));
  EXPECT_EQ(num(*v, s, email(), "a"), 2u);
  ASSERT_TRUE(v->clear());
  EXPECT_EQ(fs::file_size(path.string() + "-wal"), 0u);
}

TEST_F(SqliteVaultTest, PurgeBoundariesAreExact) {
  auto v = open(key_of(0), kDay);
  num(*v, s, email(), "old");  // last used at kStart
  ASSERT_TRUE(v->bind_scope("resp_old", s));
  clock->set(kStart + 1);
  num(*v, s, email(), "edge");  // exactly one time-to-live old at the purge
  ASSERT_TRUE(v->bind_scope("resp_edge", s));
  clock->set(kStart + 2);
  num(*v, s, email(), "young");

  clock->set(kStart + kDay + 1);  // "old" is 86,401 s old, "edge" 86,400 s, "young" 86,399 s
  EXPECT_EQ(v->purge_expired().value(), 1u);  // bindings are not counted
  EXPECT_FALSE(value(*v, s, email(), 1));
  EXPECT_EQ(value(*v, s, email(), 2), "edge");
  EXPECT_EQ(value(*v, s, email(), 3), "young");
  EXPECT_FALSE(v->bound_scope("resp_old").value());
  EXPECT_EQ(v->bound_scope("resp_edge").value(), s);
  EXPECT_EQ(num(*v, s, email(), "old"), 4u);  // a purged value comes back under a new number
}

// A use refreshes last_used_at only once it is more than an hour old, and a cache entry answers
// only for the hour after it was put.
TEST_F(SqliteVaultTest, UseKeepsAValueAliveAndCachesExpireAfterAnHour) {
  auto v = open(key_of(0), kDay);
  num(*v, s, email(), "kept");
  num(*v, s, email(), "dropped");
  auto last_used = [&](int n) {
    return std::stoll(Raw(path).query("SELECT CAST(last_used_at AS TEXT) FROM entries WHERE n = " + std::to_string(n))[0][0]);
  };

  clock->set(kStart + 3599);  // a cache hit: nothing written
  EXPECT_EQ(num(*v, s, email(), "kept"), 1u);
  EXPECT_EQ(last_used(1), kStart);

  clock->set(kStart + 3600);  // the cache entry is stale, the row not yet an hour old
  EXPECT_EQ(num(*v, s, email(), "kept"), 1u);
  EXPECT_EQ(last_used(1), kStart);
  clock->set(kStart + 3601);  // the entry was put again at +3600: a hit, nothing written
  EXPECT_EQ(num(*v, s, email(), "kept"), 1u);
  EXPECT_EQ(last_used(1), kStart);
  clock->set(kStart + 7200);
  EXPECT_EQ(value(*v, s, email(), 1), "kept");  // stale in the caches: read, and touched
  EXPECT_EQ(last_used(1), kStart + 7200);

  clock->set(kStart + 7200 + kDay);
  EXPECT_EQ(v->purge_expired().value(), 1u);
  EXPECT_EQ(value(*v, s, email(), 1), "kept");
  EXPECT_FALSE(value(*v, s, email(), 2));

  // a fresh cache entry answers even when the row went behind the vault's back
  const std::int64_t put = clock->now();
  EXPECT_EQ(value(*v, s, email(), 1), "kept");
  Raw(path).exec("DELETE FROM entries");
  clock->set(put + 3599);
  EXPECT_EQ(value(*v, s, email(), 1), "kept");
  clock->set(put + 3600);
  EXPECT_FALSE(value(*v, s, email(), 1));
}

TEST_F(SqliteVaultTest, FailedLastUseWriteStillGivesTheValue) {
  auto v = open();
  num(*v, s, email(), "kept");
  clock->set(kStart + 7200);  // the caches are stale and the row's last use is due for a write
  Raw writer(path);
  writer.exec("BEGIN IMMEDIATE");  // the write of the last use fails: the file is busy
  EXPECT_EQ(value(*v, s, email(), 1), "kept");
  writer.exec("COMMIT");
}

// A pair out of numbers keeps its counter at the last number on disk (the failed insert is rolled
// back, not the counter past it).
TEST_F(SqliteVaultTest, ExhaustedCounterStaysAtTheLastNumber) {
  auto v = open();
  // Only new values can take a counter this far.
  Raw(path).exec("INSERT INTO counters (scope, kind, last) VALUES ('profile:s', 'EMAIL', 999999998)");
  EXPECT_EQ(num(*v, s, email(), "b"), kelp_engine::kMaxPlaceholderNumber);
  auto none = v->get_or_create(s, email(), "c");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "database: no placeholder numbers left for EMAIL in this scope");
  EXPECT_EQ(none.error().kind, kelp_engine::VaultError::Kind::exhausted);
  EXPECT_EQ(Raw(path).query("SELECT CAST(last AS TEXT) FROM counters WHERE kind = 'EMAIL'")[0][0], "999999999");
}

// The new values of a batch are written in one transaction: when one of them fails (numbers run
// out, the file is busy), none is on disk, no counter moved, and none answers from the caches.
TEST_F(SqliteVaultTest, FailedBatchStoresNone) {
  auto v = open();
  ASSERT_EQ(num(*v, s, email(), "known"), 1u);
  const std::vector<kelp_engine::KindValue> batch = {
      {phone(), "p"}, {email(), "known"}, {email(), "a"}, {email(), "b"}, {email(), "c"}};
  const auto stored = [&] { return Raw(path).query("SELECT kind, CAST(n AS TEXT) FROM entries ORDER BY kind, n"); };
  const auto before = stored();
  {
    Raw writer(path);
    writer.exec("BEGIN IMMEDIATE");
    auto busy = v->get_or_create_all(s, batch);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind, kelp_engine::VaultError::Kind::unavailable);
    writer.exec("COMMIT");
  }
  EXPECT_EQ(stored(), before);
  Raw(path).exec("UPDATE counters SET last = 999999997 WHERE kind = 'EMAIL'");
  auto none = v->get_or_create_all(s, batch);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, kelp_engine::VaultError::Kind::exhausted);
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(Raw(path).query("SELECT CAST(last AS TEXT) FROM counters ORDER BY kind"),
            (std::vector<std::vector<std::string>>{{"999999997"}}));
  EXPECT_FALSE(value(*v, s, phone(), 1));
  // Without the value that does not fit, the rest is numbered as if nothing had happened.
  auto some = v->get_or_create_all(s, std::span(batch).first(4));
  ASSERT_TRUE(some) << some.error().message;
  EXPECT_EQ(*some, (std::vector<std::uint64_t>{1, 1, 999'999'998, 999'999'999}));
}

// A batch's new rows go to the file several to a statement: when a value fails after some of
// them were written, those are rolled back with the rest, and the batch numbered again without
// it gives the numbers it would have given.
TEST_F(SqliteVaultTest, FailedLargeBatchStoresNone) {
  auto v = open();
  ASSERT_EQ(num(*v, s, phone(), "p"), 1u);
  Raw(path).exec("INSERT INTO counters (scope, kind, last) VALUES ('profile:s', 'EMAIL', 999999900)");
  const std::vector<std::string> texts = emails(120);
  const auto batch = email_batch(texts);
  const auto before = stored_numbers();
  auto none = v->get_or_create_all(s, batch);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, kelp_engine::VaultError::Kind::exhausted);
  EXPECT_EQ(stored_numbers(), before);
  EXPECT_EQ(Raw(path).query("SELECT CAST(last AS TEXT) FROM counters WHERE kind = 'EMAIL'")[0][0], "999999900");
  EXPECT_FALSE(value(*v, s, email(), 999'999'901));
  auto some = v->get_or_create_all(s, std::span(batch).first(99));
  ASSERT_TRUE(some) << some.error().message;
  for (std::size_t i = 0; i < some->size(); ++i) {
    EXPECT_EQ((*some)[i], 999'999'901 + i);
    EXPECT_EQ(value(*v, s, email(), (*some)[i]), texts[i]);
  }
  EXPECT_EQ(stored_numbers().size(), before.size() + 99);
}

// A row the file holds behind the vault's back under a number the batch hands out makes one of
// its statements of several rows fail midway: the statements before it are undone with it, the
// failure is the file's, and once the row is gone the batch numbers as if nothing had happened.
TEST_F(SqliteVaultTest, BatchFailingMidStatementStoresNone) {
  auto v = open();
  ASSERT_EQ(num(*v, s, phone(), "p"), 1u);
  Raw(path).exec("INSERT INTO entries (scope, kind, n, value_mac, value_ct, created_at, last_used_at) "
                 "VALUES ('profile:s', 'EMAIL', 40, x'00', x'00', 0, 0)");
  const std::vector<std::string> texts = emails(70);
  const auto batch = email_batch(texts);
  const auto before = stored_numbers();
  auto none = v->get_or_create_all(s, batch);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, kelp_engine::VaultError::Kind::unavailable);
  EXPECT_NE(none.error().message.find("UNIQUE constraint failed"), std::string::npos) << none.error().message;
  EXPECT_EQ(stored_numbers(), before);
  EXPECT_TRUE(Raw(path).query("SELECT 1 FROM counters WHERE kind = 'EMAIL'").empty());
  EXPECT_FALSE(value(*v, s, email(), 1));
  EXPECT_EQ(num(*v, s, phone(), "q"), 2u);  // the connection is out of the failed transaction
  Raw(path).exec("DELETE FROM entries WHERE kind = 'EMAIL'");
  auto all = v->get_or_create_all(s, batch);
  ASSERT_TRUE(all) << all.error().message;
  for (std::size_t i = 0; i < all->size(); ++i) {
    EXPECT_EQ((*all)[i], i + 1);
    EXPECT_EQ(value(*v, s, email(), (*all)[i]), texts[i]);
  }
}

// A conversation's request sent again is answered from the cache whatever the number of its
// values: one with more than the cache held at first (4,096) needs the file no more than a
// small one does, while the file is busy too.
TEST_F(SqliteVaultTest, ALargeBatchSentAgainIsAnsweredFromTheCache) {
  auto v = open();
  const std::vector<std::string> texts = emails(5000);
  const auto batch = email_batch(texts);
  auto first = v->get_or_create_all(s, batch);
  ASSERT_TRUE(first) << first.error().message;
  Raw writer(path);
  writer.exec("BEGIN IMMEDIATE");
  auto again = v->get_or_create_all(s, batch);
  writer.exec("COMMIT");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *first);
}

// A batch's new rows go in by statements of several sizes, whatever their count: each row reads
// back from the file (the caches of a vault opened again are empty) under its number, is found
// by its value, and carries the batch's time.
TEST_F(SqliteVaultTest, BatchRowsReadBackWhateverTheirCount) {
  const std::size_t sizes[] = {1, 2, 3, 31, 32, 33, 63, 64, 97};
  const auto scope_of = [](std::size_t size) { return ScopeId::profile("rows" + std::to_string(size)); };
  const auto texts_of = [](std::size_t size) { return emails(static_cast<int>(size), std::to_string(size) + "."); };
  auto v = open();
  for (const std::size_t size : sizes) {
    const auto texts = texts_of(size);
    ASSERT_TRUE(v->get_or_create_all(scope_of(size), email_batch(texts)));
  }
  v.reset();
  clock->set(kStart + 60);
  v = open();
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const auto texts = texts_of(size);
    for (std::size_t i = 0; i < size; ++i) EXPECT_EQ(value(*v, scope_of(size), email(), i + 1), texts[i]);
    auto again = v->get_or_create_all(scope_of(size), email_batch(texts));
    ASSERT_TRUE(again) << again.error().message;
    std::vector<std::uint64_t> want(size);
    std::iota(want.begin(), want.end(), 1);
    EXPECT_EQ(*again, want);
    EXPECT_EQ(Raw(path).query("SELECT CAST(count(*) AS TEXT), CAST(min(created_at) AS TEXT), "
                              "CAST(max(last_used_at) AS TEXT) FROM entries WHERE scope = '" + scope_of(size).str() + "'"),
              (std::vector<std::vector<std::string>>{{std::to_string(size), std::to_string(kStart), std::to_string(kStart)}}));
  }
}

// A batch's rows go in several to a statement without a journal to undo one statement alone:
// when one fails, the transaction is undone whole anyway. Here the batches are large enough
// and land on enough pages of the scope's index that such a journal would outgrow memory.
TEST_F(SqliteVaultTest, BatchesWriteNoStatementJournal) {
  StatementJournals journals;  // the vault's connections open their files through it
  auto v = open();
  for (int round = 0; round < 2; ++round) {
    const std::vector<std::string> texts = emails(3000, "user" + std::to_string(round) + ".");
    auto n = v->get_or_create_all(s, email_batch(texts));
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(n->back(), static_cast<std::uint64_t>(3000 * (round + 1)));
  }
  EXPECT_EQ(journals.opened(), 0);
  v.reset();
}

// The cache of numbers keeps the values used last: past its 4,096 entries the ones put or asked
// for longest ago go and are read from the file again, which a writer holding the file turns
// into a failure, while the values still cached answer. An entry gone stale and put again
// answers as a new one.
TEST_F(SqliteVaultTest, TheCacheKeepsTheValuesUsedLast) {
  auto v = open();
  constexpr int kValues = 4096 + 64;
  const std::vector<std::string> texts = emails(kValues);
  const auto batch_of = [&](int from, int to) {
    return email_batch(std::span(texts).subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)));
  };
  // Two batches: the first fills the cache, the second puts out its first 64 values.
  for (const auto& [from, to] : {std::pair{0, 4096}, std::pair{4096, kValues}}) {
    auto n = v->get_or_create_all(s, batch_of(from, to));
    ASSERT_TRUE(n) << n.error().message;
  }
  const auto while_busy = [&](int from, int to) {
    Raw writer(path);
    writer.exec("BEGIN IMMEDIATE");
    auto n = v->get_or_create_all(s, batch_of(from, to));
    writer.exec("COMMIT");
    return n;
  };
  for (const auto& [from, to, cached] : {std::tuple{0, 1, false}, std::tuple{63, 64, false}, std::tuple{64, 65, true},
                                         std::tuple{64, kValues, true}, std::tuple{kValues - 1, kValues, true}}) {
    SCOPED_TRACE(std::to_string(from) + ".." + std::to_string(to));
    auto n = while_busy(from, to);
    ASSERT_EQ(n.has_value(), cached);
    if (cached) {
      EXPECT_EQ(n->front(), static_cast<std::uint64_t>(from + 1));
    }
  }
  // A value asked for is the most recent: the next new value puts out the one after it.
  ASSERT_TRUE(while_busy(64, 65));
  ASSERT_TRUE(v->get_or_create(s, email(), "one more@example.com"));
  EXPECT_TRUE(while_busy(64, 65));
  EXPECT_FALSE(while_busy(65, 66));
  clock->set(kStart + 3600);  // every entry stale: read from the file and put again
  ASSERT_FALSE(while_busy(kValues - 1, kValues));
  auto again = v->get_or_create_all(s, batch_of(kValues - 64, kValues));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->back(), static_cast<std::uint64_t>(kValues));
  auto cached = while_busy(kValues - 64, kValues);
  ASSERT_TRUE(cached) << cached.error().message;
  EXPECT_EQ(*cached, *again);
}

// Far reservations are kept in the file: they hold across a restart, and the bound per pair is
// on the rows.
TEST_F(SqliteVaultTest, FarReservationsAreInTheFile) {
  using kelp_engine::kMaxPlaceholderNumber;
  auto v = open();
  ASSERT_TRUE(v->reserve(s, email(), kMaxPlaceholderNumber));
  EXPECT_EQ(num(*v, s, email(), "a"), 1u);
  ASSERT_TRUE(v->reserve(s, email(), 1'500'000));
  ASSERT_TRUE(v->reserve(s, email(), 600'000'000));  // past the ceiling: remembered apart
  v.reset();
  v = open();
  ASSERT_TRUE(v->reserve(s, email(), 1'000'000));
  ASSERT_TRUE(v->reserve(s, email(), 1'499'999));
  EXPECT_EQ(num(*v, s, email(), "b"), 1'500'001u);
  EXPECT_FALSE(value(*v, s, email(), 1'500'000));
  EXPECT_EQ(Raw(path).query("SELECT n FROM far_reserved").size(), 2u);  // the two not yet reached

  for (std::uint64_t n = 1'000'000; n <= kMaxPlaceholderNumber; n += 1'000'000) ASSERT_TRUE(v->reserve(t, email(), n));
  EXPECT_EQ(Raw(path).query("SELECT n FROM far_reserved WHERE scope = 'profile:t'").size(),
            kelp_engine::kFarReservations);
}

// A vault file written before far reservations were kept opens and keeps working.
TEST_F(SqliteVaultTest, EarlierFileOpensUnchanged) {
  auto v = open();
  num(*v, s, email(), "a");
  ASSERT_TRUE(v->reserve(s, email(), 5));
  v.reset();
  Raw(path).exec("DROP TABLE far_reserved");
  v = open();
  EXPECT_EQ(value(*v, s, email(), 1), "a");
  EXPECT_EQ(num(*v, s, email(), "b"), 6u);
  ASSERT_TRUE(v->reserve(s, email(), 50'000'000));
  EXPECT_EQ(num(*v, s, email(), "c"), 7u);
}

// Adoption writes its copies to the file: they answer after a restart, with their own creation
// time; a scope known only from a reservation is not adopted into and gets no rows.
TEST_F(SqliteVaultTest, AdoptedCopiesAreInTheFile) {
  auto v = open();
  num(*v, s, email(), "a");
  num(*v, s, email(), "b");
  num(*v, s, phone(), "p");
  ASSERT_TRUE(v->reserve(t, email(), 1));
  EXPECT_FALSE(v->adopt(s, t).value());
  EXPECT_TRUE(Raw(path).query("SELECT 1 FROM entries WHERE scope = 'profile:t'").empty());

  const ScopeId u = ScopeId::profile("u");
  clock->set(kStart + 5);
  EXPECT_TRUE(v->adopt(s, u).value());
  v.reset();
  v = open();  // empty caches: the copies come from the file
  EXPECT_EQ(value(*v, u, email(), 2), "b");
  EXPECT_EQ(value(*v, u, phone(), 1), "p");
  EXPECT_EQ(num(*v, u, email(), "a"), 1u);
  EXPECT_EQ(num(*v, u, email(), "new"), 3u);
  EXPECT_EQ(num(*v, s, email(), "other"), 3u);  // s unchanged
  EXPECT_EQ(value(*v, s, email(), 1), "a");
  EXPECT_EQ(v->info().value().oldest_created_at, kStart);
}

TEST_F(SqliteVaultTest, AdoptRefusesAnInvalidStoredKind) {
  {
    auto v = open();
    num(*v, s, email(), "a");
  }
  Raw(path).exec("UPDATE entries SET kind = 'email'");
  auto v = open();
  auto r = v->adopt(s, t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "decryption failed for a vault entry");
  EXPECT_TRUE(Raw(path).query("SELECT 1 FROM counters WHERE scope = 'profile:t'").empty());
}

TEST_F(SqliteVaultTest, ABindingReplacedIsOneRow) {
  auto v = open();
  ASSERT_TRUE(v->bind_scope("r", s));
  ASSERT_TRUE(v->bind_scope("r", t));
  EXPECT_EQ(v->bound_scope("r").value(), t);
  EXPECT_EQ(Raw(path).query("SELECT 1 FROM responses").size(), 1u);
}

TEST_F(SqliteVaultTest, SameKeySameConversationScopeAcrossFiles) {
  auto a = SqliteVault::open(dir / "a.db", key_of(0), kDay).value();
  auto b = SqliteVault::open(dir / "b.db", key_of(0), kDay).value();
  auto c = SqliteVault::open(dir / "c.db", key_of(1), kDay).value();
  EXPECT_EQ(a->conversation_scope("x"), b->conversation_scope("x"));
  EXPECT_NE(a->conversation_scope("x"), c->conversation_scope("x"));
}

// An existing file that holds no vault is damaged, whatever its size: opening it as a new vault
// would restart numbering at 1 and give earlier placeholders other people's values.
TEST_F(SqliteVaultTest, DamagedFilesAreRefusedAndLeftAlone) {
  {
    auto v = open();
    for (int i = 0; i < 500; ++i) num(*v, s, email(), "value-" + std::to_string(i) + std::string(100, 'x'));
  }
  const std::string good = read_file(path);
  ASSERT_GT(good.size(), 16384u);
  std::string other_db;
  {
    const fs::path other = dir / "other.db";
    Raw(other).exec("CREATE TABLE t (x)");
    other_db = read_file(other);
  }
  struct Case {
    const char* what;
    std::string contents;
    const char* message;
  };
  const Case cases[] = {
      {"empty", "", "file is not a database"},
      {"one byte", "S", "file is not a database"},
      {"another database", other_db, "file is not a database"},
      {"not a database", std::string(8192, 'z'), "file is not a database"},
      {"header only", good.substr(0, 100), "database disk image is malformed"},
      {"truncated", good.substr(0, good.size() / 2), "database disk image is malformed"},
      {"first page damaged", good.substr(0, 16) + std::string(200, '\xff') + good.substr(216),
       "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kelp_testing::write_file(path, c.contents);
    auto v = SqliteVault::open(path, key_of(0), kDay, clock);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "database: " + path.string() + ": " + c.message);
    EXPECT_EQ(read_file(path), c.contents);
  }
}

// Every failure at open names the file or folder it concerns.
TEST_F(SqliteVaultTest, OpenFailuresNameTheFile) {
  kelp_testing::write_file(dir / "plain", "x");
  auto a = SqliteVault::open(dir / "plain" / "kelp-vault.db", key_of(0), kDay);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, kelp_vault::Error::Kind::io);
  EXPECT_EQ(a.error().message(), (dir / "plain").string() + ": Not a directory");
  fs::create_directories(dir / "is-a-dir");
  auto b = SqliteVault::open(dir / "is-a-dir", key_of(0), kDay);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, kelp_vault::Error::Kind::db);
  EXPECT_TRUE(b.error().message().starts_with("database: " + (dir / "is-a-dir").string() + ": "))
      << b.error().message();
}

// A purge checkpoints the log to nothing, like clear: the purged ciphertexts and MACs are gone
// from every file on disk, not only from the table.
TEST_F(SqliteVaultTest, PurgedValuesLeaveTheDisk) {
  auto v = open(key_of(0), kDay);
  num(*v, s, email(), "old@example.com");
  ASSERT_TRUE(v->bind_scope("resp_old", s));
  auto rows = Raw(path).query("SELECT value_ct, value_mac FROM entries UNION ALL SELECT id_mac, '' FROM responses");
  ASSERT_EQ(rows.size(), 2u);
  clock->set(kStart + 2 * kDay);
  num(*v, s, email(), "young@example.com");
  ASSERT_EQ(v->purge_expired().value(), 1u);
  const std::string disk = bytes_on_disk();
  EXPECT_EQ(disk.find(rows[0][0]), std::string::npos) << "the ciphertext";
  EXPECT_EQ(disk.find(rows[0][1]), std::string::npos) << "the value's MAC";
  EXPECT_EQ(disk.find(rows[1][0]), std::string::npos) << "the response id's MAC";
  EXPECT_EQ(fs::file_size(path.string() + "-wal"), 0u);
  EXPECT_EQ(value(*v, s, email(), 2), "young@example.com");
}

// The log is copied back on a thread of its own while requests commit; clearing and purging cut
// it to nothing meanwhile, and must never fail because that copy is under way.
TEST_F(SqliteVaultTest, ClearAndPurgeWhileTheLogIsCopiedBack) {
  auto v = open(key_of(0), kDay);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; !done && i < 20'000; ++i) {
      auto n = v->get_or_create(s, email(), "person" + std::to_string(i) + "@example.com");
      EXPECT_TRUE(n) << n.error().message;
    }
  });
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto r = i % 2 ? v->clear() : v->purge_expired().map([](std::uint64_t) {});
    EXPECT_TRUE(r) << r.error().message();
  }
  done = true;
  writer.join();
}

// The figures come from a running count, not from the table: after every kind of change they
// must equal what the file itself holds, also across a restart, a purge that takes the oldest
// entry and one that does not, and failures that leave some of the rows changed.
TEST_F(SqliteVaultTest, FiguresFollowTheTableThroughEveryChange) {
  auto v = open(key_of(0), kDay);
  const auto check = [&](std::string_view step) {
    SCOPED_TRACE(step);
    auto rows = Raw(path).query("SELECT CAST(count(*) AS TEXT), CAST(min(created_at) AS TEXT) FROM entries");
    ASSERT_EQ(rows.size(), 1u);
    auto info = v->info();
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(std::to_string(info->entries), rows[0][0]);
    EXPECT_EQ(info->oldest_created_at ? std::to_string(*info->oldest_created_at) : std::string(), rows[0][1]);
  };
  const std::vector<kelp_engine::KindValue> batch = {{email(), "b"}, {email(), "a"}, {phone(), "p"}, {email(), "b"}};
  const auto hold_the_file = [&](auto&& step) {
    Raw writer(path);
    writer.exec("BEGIN IMMEDIATE");
    step();
    writer.exec("COMMIT");
  };
  const std::vector<kelp_engine::KindValue> busy_batch = {{email(), "c"}, {email(), "d"}};
  const std::pair<std::string_view, std::function<void()>> steps[] = {
      {"empty", [] {}},
      {"one new value", [&] { num(*v, s, email(), "a"); }},
      {"a known value", [&] { num(*v, s, email(), "a"); }},
      {"a batch with a known and a repeated value", [&] {
         clock->set(kStart + 10);
         ASSERT_TRUE(v->get_or_create_all(s, batch));
       }},
      {"a failed batch", [&] { hold_the_file([&] { EXPECT_FALSE(v->get_or_create_all(s, busy_batch)); }); }},
      {"adopted copies, later", [&] {
         clock->set(kStart + 3 * kDay / 4);
         ASSERT_TRUE(v->adopt(s, t).value());
         num(*v, s, email(), "late");
       }},
      {"a restart", [&] {
         v.reset();
         v = open(key_of(0), kDay);
       }},
      {"a use that keeps the oldest alive", [&] { EXPECT_EQ(value(*v, s, email(), 1), "a"); }},
      {"a purge that leaves the oldest", [&] {
         clock->set(kStart + 10 + kDay + 1);  // "b" and "p" go
         EXPECT_EQ(v->purge_expired().value(), 2u);
       }},
      {"a value after the purge", [&] { num(*v, s, email(), "after"); }},
      {"a purge of the oldest", [&] {
         clock->set(kStart + 2 * kDay);  // all but "after"
         EXPECT_EQ(v->purge_expired().value(), 5u);
       }},
      {"a purge of nothing", [&] { EXPECT_EQ(v->purge_expired().value(), 0u); }},
      {"a failed clear", [&] {
         num(*v, s, email(), "x");
         Raw reader(path);
         reader.exec("BEGIN");
         ASSERT_EQ(reader.query("SELECT count(*) FROM entries").size(), 1u);
         EXPECT_FALSE(v->clear());
         reader.exec("COMMIT");
       }},
      {"new values after it", [&] { num(*v, s, email(), "y"); }},
      {"a clear", [&] { ASSERT_TRUE(v->clear()); }},
      {"a value after the clear", [&] { num(*v, t, email(), "z"); }},
      {"a restart after the clear", [&] {
         v.reset();
         v = open(key_of(0), kDay);
       }},
  };
  for (const auto& [name, step] : steps) {
    step();
    check(name);
  }
}
