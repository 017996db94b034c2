// What every vault promises, run against each of them: the engine's in-memory vault, the RAM
// vault and the SQLite vault. What only one of them does is tested beside it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <thread>

#include "engine/placeholder.h"
#include "engine/vault.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "vault/managed.h"
#include "vault/sqlite_vault.h"

namespace {

using kelp_engine::EntityKind;
using kelp_engine::kMaxPlaceholderNumber;
using kelp_engine::ScopeId;
using kelp_engine::VaultError;
using kelp_engine::kinds::email;
using kelp_engine::kinds::phone;

constexpr std::int64_t kDaySeconds = 86'400;
constexpr std::int64_t kStartSeconds = 1'700'000'000;

// Each vault behind the same few calls the contract needs beyond the engine's three.
struct Memory {
  using Vault = kelp_engine::MemoryVault;
  static constexpr std::string_view kExhausted = "no placeholder numbers left for EMAIL in this scope";
  std::shared_ptr<Vault> make() { return std::make_shared<Vault>(); }
  static void clear(Vault& v) { v.clear(); }
  static bool adopt(Vault& v, const ScopeId& from, const ScopeId& to) { return v.adopt(from, to); }
  static void number_apart(Vault& v, const ScopeId& scope) { v.number_apart(scope); }
  static bool adopt_apart(Vault& v, const ScopeId& from, const ScopeId& to) { return v.adopt_apart(from, to); }
  static std::uint64_t entries(Vault& v) { return v.len(); }
  static std::optional<std::int64_t> oldest(Vault& v) { return v.oldest_created_at(); }
  void set_last(Vault& v, const ScopeId& scope, const EntityKind& kind, std::uint64_t n) {
    v.set_last_for_testing(scope, kind, n);
  }
};

// The calls of the vaults the proxy core holds.
template <class V>
struct Managed {
  using Vault = V;
  static void clear(Vault& v) { ASSERT_TRUE(v.clear()); }
  static bool adopt(Vault& v, const ScopeId& from, const ScopeId& to) { return v.adopt(from, to).value(); }
  static void number_apart(Vault& v, const ScopeId& scope) { ASSERT_TRUE(v.number_apart(scope)); }
  static bool adopt_apart(Vault& v, const ScopeId& from, const ScopeId& to) {
    return v.adopt_apart(from, to).value();
  }
  static std::uint64_t entries(Vault& v) { return v.info().value().entries; }
  static std::optional<std::int64_t> oldest(Vault& v) { return v.info().value().oldest_created_at; }
};

struct Ram : Managed<kelp_vault::RamVault> {
  static constexpr std::string_view kExhausted = "no placeholder numbers left for EMAIL in this scope";
  static constexpr bool kPersistent = false;
  std::shared_ptr<Vault> make() { return kelp_vault::RamVault::make(); }
  void set_last(Vault& v, const ScopeId& scope, const EntityKind& kind, std::uint64_t n) {
    v.set_last_for_testing(scope, kind, n);
  }
};

struct Sqlite : Managed<kelp_vault::SqliteVault> {
  static constexpr std::string_view kExhausted = "database: no placeholder numbers left for EMAIL in this scope";
  static constexpr bool kPersistent = true;
  std::shared_ptr<Vault> make() {
    kelp_vault::MasterKey key;
    std::iota(key.begin(), key.end(), 0);
    return kelp_vault::SqliteVault::open(dir / "kelp-vault.db", key, kDaySeconds, clock).value();
  }
  // Written behind the vault's back, on a connection of its own.
  void set_last(Vault&, const ScopeId& scope, const EntityKind& kind, std::uint64_t n) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "kelp-vault.db").c_str(), &db), SQLITE_OK);
    const std::string sql = "INSERT OR REPLACE INTO counters (scope, kind, last) VALUES ('" + scope.str() + "', '" +
                            kind.str() + "', " + std::to_string(n) + ")";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  kelp_testing::TempDir dir;
  std::shared_ptr<kelp_testing::FakeClock> clock = std::make_shared<kelp_testing::FakeClock>(kStartSeconds);
};

template <class C>
class VaultContract : public ::testing::Test {
 protected:
  std::uint64_t num(const ScopeId& scope, const EntityKind& kind, std::string_view value) {
    auto n = vault->get_or_create(scope, kind, value);
    EXPECT_TRUE(n) << n.error().message;
    return n ? *n : 0;
  }
  std::optional<std::string> value(const ScopeId& scope, const EntityKind& kind, std::uint64_t n) {
    auto r = vault->lookup(scope, kind, n);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::nullopt;
  }

  // One batch in scope s: each value gets the number `twin` gives it called value by value, and
  // that number answers with the value.
  void expect_as_twin(const std::vector<kelp_engine::KindValue>& batch, kelp_engine::MemoryVault& twin) {
    SCOPED_TRACE(batch.size());
    auto got = vault->get_or_create_all(s, batch);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      EXPECT_EQ((*got)[i], twin.get_or_create(s, batch[i].kind, batch[i].value).value()) << batch[i].value;
      EXPECT_EQ(value(s, batch[i].kind, (*got)[i]), batch[i].value);
    }
  }

  const ScopeId s = ScopeId::profile("s");
  const ScopeId t = ScopeId::profile("t");
  const ScopeId u = ScopeId::profile("u");
  C vaults;
  std::shared_ptr<typename C::Vault> vault = vaults.make();
};

using AllVaults = ::testing::Types<Memory, Ram, Sqlite>;
TYPED_TEST_SUITE(VaultContract, AllVaults);

TYPED_TEST(VaultContract, NumbersPerScopeAndKind) {
  const auto& s = this->s;
  const auto& t = this->t;
  EXPECT_EQ(this->num(s, email(), "a"), 1u);
  EXPECT_EQ(this->num(s, email(), "b"), 2u);
  EXPECT_EQ(this->num(s, email(), "a"), 1u);
  EXPECT_EQ(this->num(s, phone(), "a"), 1u);
  EXPECT_EQ(this->num(t, email(), "a"), 1u);
  EXPECT_EQ(this->value(s, email(), 2), "b");
  EXPECT_FALSE(this->value(s, email(), 3));
  EXPECT_FALSE(this->value(s, email(), std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(TypeParam::entries(*this->vault), 4u);  // "a" asked for twice is one entry
}

// Values, kinds and profile names can hold any bytes, NUL included: two triples that read alike
// once joined are still two values, each with its own number, asked again or not.
TYPED_TEST(VaultContract, TriplesThatJoinAlikeStayApart) {
  using namespace std::string_literals;
  const ScopeId x = ScopeId::profile("x");
  const ScopeId x_email = ScopeId::profile("x\0EMAIL"s);
  for (int again = 0; again < 2; ++again) {
    EXPECT_EQ(this->num(x, email(), "PHONE\0v"s), 1u);
    EXPECT_EQ(this->num(x_email, phone(), "v"), 1u);
    EXPECT_EQ(this->num(x, email(), "PHONE"), 2u);
  }
  EXPECT_EQ(this->value(x, email(), 1), "PHONE\0v"s);
  EXPECT_EQ(this->value(x_email, phone(), 1), "v");
  EXPECT_EQ(TypeParam::entries(*this->vault), 3u);
}

TYPED_TEST(VaultContract, ReserveSkipsNumbersAndStoresNothing) {
  auto& v = *this->vault;
  const auto& s = this->s;
  ASSERT_TRUE(v.reserve(s, email(), 5));
  EXPECT_EQ(this->num(s, email(), "x"), 6u);
  ASSERT_TRUE(v.reserve(s, email(), 2));
  EXPECT_EQ(this->num(s, email(), "y"), 7u);
  EXPECT_FALSE(this->value(s, email(), 5));
  EXPECT_FALSE(this->value(s, email(), 8));
  EXPECT_EQ(TypeParam::entries(v), 2u);
}

// No placeholder carries a number past nine digits: reserving one is ignored, and a pair that
// reaches the last number is out of numbers, for good, without touching any other pair. Only new
// values can take a counter that far (see ReservationsNeverUseUpAPair), so the test puts it there.
TYPED_TEST(VaultContract, NumbersStopAtTheLargestPlaceholder) {
  auto& v = *this->vault;
  const auto& s = this->s;
  ASSERT_TRUE(v.reserve(s, email(), kMaxPlaceholderNumber + 1));
  ASSERT_TRUE(v.reserve(s, email(), 999'999'999'999ULL));
  ASSERT_TRUE(v.reserve(s, email(), std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(this->num(s, email(), "a"), 1u);
  this->vaults.set_last(v, s, email(), kMaxPlaceholderNumber - 1);
  EXPECT_EQ(this->num(s, email(), "b"), kMaxPlaceholderNumber);
  auto none = v.get_or_create(s, email(), "c");
  ASSERT_FALSE(none);  // never wraps or reuses a number
  EXPECT_EQ(none.error().kind, VaultError::Kind::exhausted);
  EXPECT_EQ(none.error().message, TypeParam::kExhausted);
  EXPECT_FALSE(v.get_or_create(s, email(), "c"));
  EXPECT_EQ(this->num(s, email(), "a"), 1u);  // known values still answer
  EXPECT_EQ(this->num(s, phone(), "c"), 1u);  // other pairs are not affected
}

// Any text can carry a placeholder ("[EMAIL_999999999]" pasted into a message), so no reservation
// may leave a pair unable to number new values, while a number a text used is still never given
// to another value.
TYPED_TEST(VaultContract, ReservationsNeverUseUpAPair) {
  auto& v = *this->vault;
  const auto& s = this->s;
  const auto& t = this->t;
  // The largest number, pasted once, used to take the last number of the pair.
  ASSERT_TRUE(v.reserve(s, email(), kMaxPlaceholderNumber));
  EXPECT_EQ(this->num(s, email(), "a"), 1u);
  EXPECT_FALSE(this->value(s, email(), kMaxPlaceholderNumber));

  // A far reservation is skipped once the counter gets there, also after the values are cleared.
  ASSERT_TRUE(v.reserve(s, email(), 1'500'000));
  EXPECT_EQ(this->num(s, email(), "b"), 2u);
  TypeParam::clear(v);
  ASSERT_TRUE(v.reserve(s, email(), 1'000'000));  // within reach: moves the counter
  EXPECT_EQ(this->num(s, email(), "c"), 1'000'001u);
  ASSERT_TRUE(v.reserve(s, email(), 1'499'999));
  EXPECT_EQ(this->num(s, email(), "d"), 1'500'001u);
  EXPECT_FALSE(this->value(s, email(), 1'500'000));

  // A chain of numbers, each within reach of the one before, stops at the ceiling.
  for (std::uint64_t n = 1'000'000; n <= kMaxPlaceholderNumber; n += 1'000'000) ASSERT_TRUE(v.reserve(t, email(), n));
  const std::uint64_t next = this->num(t, email(), "e");
  EXPECT_GT(next, 1'000'000u);
  EXPECT_LE(next, kelp_engine::kReserveCeiling + 1);
  EXPECT_EQ(this->num(t, email(), "f"), next + 1);
}

// Far numbers are kept up to a bound per pair; those past it are dropped, not skipped.
TYPED_TEST(VaultContract, FarReservationsAreBounded) {
  auto& v = *this->vault;
  const auto& s = this->s;
  ASSERT_TRUE(v.reserve(s, email(), 1'000'000));
  const std::uint64_t first = 2'000'001;
  for (std::uint64_t i = 0; i <= kelp_engine::kFarReservations; ++i) ASSERT_TRUE(v.reserve(s, email(), first + i));
  ASSERT_TRUE(v.reserve(s, email(), 2'000'000));
  EXPECT_EQ(this->num(s, email(), "a"), first + kelp_engine::kFarReservations);
  EXPECT_EQ(this->num(s, email(), "b"), first + kelp_engine::kFarReservations + 1);
}

// A body whose walk gives up makes its reservations again on the document path: made twice, they
// number values as made once. A number held far stays far after the counter comes within reach.
TYPED_TEST(VaultContract, ReservingAgainChangesNothing) {
  auto& v = *this->vault;
  const auto& s = this->s;
  const auto reserve_all = [&] {
    for (const std::uint64_t n : {2'000'000u, 1'000'000u}) ASSERT_TRUE(v.reserve(s, email(), n));
    ASSERT_TRUE(v.get_or_create(s, email(), "a"));
  };
  reserve_all();
  reserve_all();  // 2,000,000 is within reach of the counter now
  EXPECT_EQ(this->num(s, email(), "a"), 1'000'001u);
  EXPECT_EQ(this->num(s, email(), "b"), 1'000'002u);
  this->vaults.set_last(v, s, email(), 1'999'999);
  EXPECT_EQ(this->num(s, email(), "c"), 2'000'001u);  // still skipped
  EXPECT_FALSE(this->value(s, email(), 2'000'000));
}

TYPED_TEST(VaultContract, ClearForgetsValuesNotNumbers) {
  auto& v = *this->vault;
  const auto& s = this->s;
  for (const char* x : {"a", "b", "c"}) this->num(s, email(), x);
  EXPECT_TRUE(TypeParam::oldest(v));
  TypeParam::clear(v);
  for (std::uint64_t n = 1; n <= 3; ++n) EXPECT_FALSE(this->value(s, email(), n));
  EXPECT_EQ(TypeParam::entries(v), 0u);
  EXPECT_FALSE(TypeParam::oldest(v));
  EXPECT_EQ(this->num(s, email(), "a"), 4u);
}

TYPED_TEST(VaultContract, AdoptCopiesIntoAScopeNeverUsed) {
  auto& v = *this->vault;
  const auto& s = this->s;
  const auto& t = this->t;
  const auto& u = this->u;
  this->num(s, email(), "a");
  this->num(s, email(), "b");
  this->num(s, phone(), "p");
  ASSERT_TRUE(v.reserve(t, email(), 1));
  EXPECT_FALSE(TypeParam::adopt(v, s, s));
  EXPECT_FALSE(TypeParam::adopt(v, s, t));  // t has a counter from a reservation only
  EXPECT_TRUE(TypeParam::adopt(v, s, u));
  EXPECT_FALSE(TypeParam::adopt(v, s, u));
  EXPECT_EQ(this->num(t, email(), "z"), 2u);  // t as it was
  EXPECT_EQ(this->value(u, email(), 2), "b");
  EXPECT_EQ(this->value(u, phone(), 1), "p");
  EXPECT_EQ(this->num(u, email(), "a"), 1u);
  EXPECT_EQ(this->num(u, email(), "new"), 3u);
  EXPECT_FALSE(this->value(s, email(), 3));  // s unchanged
  EXPECT_EQ(this->num(s, email(), "other"), 3u);
  EXPECT_EQ(this->value(s, email(), 1), "a");
}

// A vault keeps values as its own, not the caller's bytes: values handed in from one buffer
// written over after every call, in scopes and values too long to live inside a string, many
// enough that the vault's tables grow several times, still answer by value and by number, and
// so do their copies in an adopted scope and in one adopted apart.
TYPED_TEST(VaultContract, ValuesOutliveTheCallersBuffer) {
  auto& v = *this->vault;
  const ScopeId from = ScopeId::profile("a conversation scope well past a short string");
  const ScopeId to = ScopeId::profile("the scope it is adopted into, just as long");
  const ScopeId apart = ScopeId::profile("the scope it is adopted apart into, as long too");
  const auto text = [](int i) { return "someone.with.a.long.name." + std::to_string(i) + "@example.com"; };
  // Ten values at a time: one alone, nine in one batch, each from a buffer written over after
  // the call: few enough transactions that the file's log is never due for a copy back meanwhile.
  constexpr int kValues = 150;
  std::string buffer;
  std::vector<std::string> buffers(9);
  for (int at = 0; at < kValues; at += 10) {
    buffer = text(at);
    ASSERT_EQ(this->num(from, email(), buffer), static_cast<std::uint64_t>(at + 1));
    buffer.assign(buffer.size(), '#');
    std::vector<kelp_engine::KindValue> batch;
    for (int i = 0; i < 9; ++i) {
      buffers[static_cast<std::size_t>(i)] = text(at + 1 + i);
      batch.push_back({email(), buffers[static_cast<std::size_t>(i)]});
    }
    auto n = v.get_or_create_all(from, batch);
    ASSERT_TRUE(n) << n.error().message;
    ASSERT_EQ(n->front(), static_cast<std::uint64_t>(at + 2));
    ASSERT_EQ(n->back(), static_cast<std::uint64_t>(at + 10));
    for (std::string& b : buffers) b.assign(b.size(), '#');
  }
  ASSERT_TRUE(TypeParam::adopt(v, from, to));
  this->num(apart, phone(), "in use");
  ASSERT_TRUE(TypeParam::adopt_apart(v, from, apart));
  for (const ScopeId* scope : {&from, &to, &apart}) {
    SCOPED_TRACE(scope->str());
    for (int i = 0; i < kValues; ++i) {
      buffer = text(i);
      ASSERT_EQ(this->num(*scope, email(), buffer), static_cast<std::uint64_t>(i + 1));
      ASSERT_EQ(this->value(*scope, email(), static_cast<std::uint64_t>(i + 1)), text(i));
    }
    EXPECT_EQ(this->num(*scope, email(), "new"), static_cast<std::uint64_t>(kValues + 1));
  }
}

// A scope holding only a far reservation is in use; adopting a scope takes its far numbers.
TYPED_TEST(VaultContract, AdoptionKeepsFarReservations) {
  auto& v = *this->vault;
  const auto& s = this->s;
  const auto& t = this->t;
  const auto& u = this->u;
  ASSERT_TRUE(v.reserve(u, phone(), 7'000'000));
  EXPECT_FALSE(TypeParam::adopt(v, s, u));
  ASSERT_TRUE(v.reserve(s, email(), 1'000'000));
  ASSERT_TRUE(v.reserve(s, email(), 3'000'000));  // far
  ASSERT_TRUE(TypeParam::adopt(v, s, t));
  ASSERT_TRUE(v.reserve(t, email(), 2'000'000));
  ASSERT_TRUE(v.reserve(t, email(), 2'999'999));
  EXPECT_EQ(this->num(t, email(), "new"), 3'000'001u);
}

// A document's values numbered apart, then taken into a chat that already has values of its own:
// each placeholder of either keeps its one value there, and the chat's new values go on above.
TYPED_TEST(VaultContract, NumbersApartAreAdoptedIntoAScopeInUse) {
  auto& v = *this->vault;
  const auto& chat = this->s;
  const auto& draft = this->t;
  const auto& other = this->u;
  this->num(chat, email(), "mine@x");
  this->num(chat, email(), "shared@x");
  for (const char* value : {"o1@x", "o2@x", "o3@x"}) this->num(other, email(), value);
  this->num(other, phone(), "p1");
  TypeParam::number_apart(v, draft);
  EXPECT_EQ(this->num(draft, email(), "doc@x"), 4u);  // above every scope's EMAIL numbers
  EXPECT_EQ(this->num(draft, email(), "shared@x"), 5u);
  EXPECT_EQ(this->num(draft, phone(), "p2"), 2u);
  EXPECT_EQ(this->num(draft, EntityKind::make("IBAN").value(), "DE00"), 1u);  // a kind nobody had
  TypeParam::number_apart(v, draft);  // again, as for a second file: nothing moves back
  EXPECT_EQ(this->num(draft, email(), "doc2@x"), 6u);

  EXPECT_FALSE(TypeParam::adopt_apart(v, draft, draft));
  ASSERT_TRUE(TypeParam::adopt_apart(v, draft, chat));
  ASSERT_TRUE(TypeParam::adopt_apart(v, draft, chat));  // again: all there already
  EXPECT_EQ(this->value(chat, email(), 1), "mine@x");
  EXPECT_EQ(this->value(chat, email(), 4), "doc@x");
  EXPECT_EQ(this->value(chat, email(), 6), "doc2@x");
  EXPECT_EQ(this->value(chat, phone(), 2), "p2");
  EXPECT_EQ(this->num(chat, email(), "shared@x"), 2u);  // the chat's own number stays
  EXPECT_FALSE(this->value(chat, email(), 5));          // the draft's stays unknown, never wrong
  EXPECT_EQ(this->num(chat, email(), "new@x"), 7u);     // past everything taken
  EXPECT_EQ(this->num(chat, phone(), "p3"), 3u);
  EXPECT_EQ(this->value(draft, email(), 4), "doc@x");  // the draft as it was
  EXPECT_EQ(this->num(draft, email(), "doc3@x"), 7u);
  // Now 7 holds another value in each: the two can no longer meet.
  EXPECT_FALSE(TypeParam::adopt_apart(v, draft, chat));
  EXPECT_EQ(this->value(chat, email(), 7), "new@x");

  // Numbers the scope has taken, handed out or only reserved, are never given a second value.
  const ScopeId late = ScopeId::profile("late"), held = ScopeId::profile("held");
  for (const ScopeId* to : {&late, &held}) {
    SCOPED_TRACE(to == &late ? "handed out" : "held far");
    const ScopeId doc = ScopeId::profile(to == &late ? "doc-late" : "doc-held");
    if (to == &late) {
      for (int i = 0; i < 9; ++i) this->num(*to, email(), "late" + std::to_string(i) + "@x");
    } else {
      ASSERT_TRUE(v.reserve(*to, email(), 1'000'001));  // far above its counter
      ASSERT_TRUE(v.reserve(doc, email(), 1'000'000));
    }
    this->num(doc, email(), "d@x");
    const std::uint64_t before = this->num(*to, email(), "probe@x");
    EXPECT_FALSE(TypeParam::adopt_apart(v, doc, *to));
    EXPECT_EQ(this->num(*to, email(), "probe2@x"), before + 1);  // nothing moved
  }
}

TYPED_TEST(VaultContract, ConcurrentNewValueGetsOneNumber) {
  auto& v = *this->vault;
  const auto& s = this->s;
  constexpr int kThreads = 8;
  std::vector<std::uint64_t> same(kThreads);
  std::vector<std::vector<std::uint64_t>> own(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      same[i] = v.get_or_create(s, email(), "shared@example.com").value_or(0);
      for (int j = 0; j < 50; ++j) {
        own[i].push_back(v.get_or_create(s, phone(), "t" + std::to_string(i) + "-" + std::to_string(j)).value_or(0));
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  for (auto n : same) EXPECT_EQ(n, 1u);
  std::set<std::uint64_t> all;
  for (auto& o : own) all.insert(o.begin(), o.end());
  EXPECT_EQ(all.size(), 400u);
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), 400u);
  EXPECT_EQ(TypeParam::entries(v), 401u);
  EXPECT_EQ(this->num(s, email(), "next"), 2u);
}

// ---- several values in one call ----

// The batch gives each value the number get_or_create would give it, one value after the other:
// checked against a twin vault called value by value, through known values, repeats, a
// reservation and several kinds.
TYPED_TEST(VaultContract, BatchNumbersAsOneAfterTheOther) {
  auto& v = *this->vault;
  const auto& s = this->s;
  kelp_engine::MemoryVault twin;
  for (kelp_engine::Vault* each : {static_cast<kelp_engine::Vault*>(&v), static_cast<kelp_engine::Vault*>(&twin)}) {
    ASSERT_TRUE(each->get_or_create(s, email(), "known"));
    ASSERT_TRUE(each->reserve(s, email(), 3));
  }
  const std::vector<std::vector<kelp_engine::KindValue>> batches = {
      {{email(), "a"}, {phone(), "a"}, {email(), "known"}, {email(), "b"}, {email(), "a"}, {email(), "c"}},
      {{email(), "c"}, {phone(), "p"}, {email(), "d"}, {phone(), "p"}},
      {},
  };
  for (const auto& batch : batches) this->expect_as_twin(batch, twin);
  EXPECT_EQ(this->num(s, email(), "a"), 4u);  // 3 reserved
  EXPECT_EQ(this->num(s, email(), "d"), 7u);
  EXPECT_EQ(TypeParam::entries(v), 7u);
  EXPECT_EQ(this->num(s, email(), "next"), 8u);
}

// A batch hands out the numbers past a pair's far reservations (two in a row among them) as one
// value after the other would, and they stay used: the next value and the next batch go on
// from there, in a pair with reservations and in one without.
TYPED_TEST(VaultContract, BatchPassesFarReservations) {
  auto& v = *this->vault;
  const auto& s = this->s;
  kelp_engine::MemoryVault twin;
  for (kelp_engine::Vault* each : {static_cast<kelp_engine::Vault*>(&v), static_cast<kelp_engine::Vault*>(&twin)}) {
    ASSERT_TRUE(each->reserve(s, email(), 1'000'000));  // within reach: the counter moves
    for (const std::uint64_t far : {2'000'002u, 2'000'003u, 2'000'006u, 600'000'000u}) {
      ASSERT_TRUE(each->reserve(s, email(), far));
    }
    ASSERT_TRUE(each->reserve(s, email(), 2'000'000));
  }
  const std::vector<std::vector<kelp_engine::KindValue>> batches = {
      {{email(), "a"}, {phone(), "a"}, {email(), "b"}, {email(), "c"}, {email(), "b"}, {phone(), "b"}},
      {{email(), "d"}, {email(), "a"}, {email(), "e"}, {email(), "f"}},
  };
  for (const auto& batch : batches) this->expect_as_twin(batch, twin);
  EXPECT_EQ(this->num(s, email(), "b"), 2'000'004u);
  EXPECT_EQ(this->num(s, email(), "f"), 2'000'009u);
  EXPECT_FALSE(this->value(s, email(), 2'000'006));
  EXPECT_EQ(this->num(s, email(), "next"), 2'000'010u);
  EXPECT_EQ(this->num(s, phone(), "next"), 3u);
}

// A batch that runs out of numbers fails as a whole call; known values still answer and no
// number it may have taken is given to another value.
TYPED_TEST(VaultContract, BatchOutOfNumbersFails) {
  auto& v = *this->vault;
  const auto& s = this->s;
  EXPECT_EQ(this->num(s, email(), "a"), 1u);
  this->vaults.set_last(v, s, email(), kMaxPlaceholderNumber - 1);
  const std::vector<kelp_engine::KindValue> batch = {{phone(), "p"}, {email(), "b"}, {email(), "c"}, {email(), "a"}};
  auto got = v.get_or_create_all(s, batch);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, VaultError::Kind::exhausted);
  EXPECT_EQ(got.error().message, TypeParam::kExhausted);
  const auto b = v.get_or_create(s, email(), "b");  // whether the failed call kept it or not
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, kMaxPlaceholderNumber);
  EXPECT_FALSE(v.get_or_create(s, email(), "c"));
  EXPECT_EQ(this->num(s, email(), "a"), 1u);
  EXPECT_EQ(this->value(s, email(), kMaxPlaceholderNumber), "b");
}

// Batches running at once agree on the values they share and never give one number twice.
TYPED_TEST(VaultContract, ConcurrentBatchesShareNumbers) {
  auto& v = *this->vault;
  const auto& s = this->s;
  constexpr int kThreads = 8, kRounds = 10;
  std::vector<std::string> texts;  // shared-0..9, then each thread's own
  for (int i = 0; i < 10; ++i) texts.push_back("shared-" + std::to_string(i));
  for (int t = 0; t < kThreads; ++t) {
    for (int r = 0; r < kRounds; ++r) {
      for (int j = 0; j < 5; ++j) texts.push_back("t" + std::to_string(t) + "-" + std::to_string(r) + "-" + std::to_string(j));
    }
  }
  std::vector<std::map<std::string, std::uint64_t>> seen(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        std::vector<kelp_engine::KindValue> batch;
        for (int j = 0; j < 5; ++j) batch.push_back({email(), texts[10 + (t * kRounds + r) * 5 + j]});
        for (int j = 0; j < 3; ++j) batch.push_back({email(), texts[(t + r + j * 3) % 10]});
        auto got = v.get_or_create_all(s, batch);
        ASSERT_TRUE(got) << got.error().message;
        for (std::size_t i = 0; i < batch.size(); ++i) seen[t][std::string(batch[i].value)] = (*got)[i];
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  std::map<std::string, std::uint64_t> all;
  for (const auto& one : seen) {
    for (const auto& [text, n] : one) {
      const auto [it, added] = all.emplace(text, n);
      EXPECT_EQ(it->second, n) << text;  // the threads agree
    }
  }
  std::set<std::uint64_t> numbers;
  for (const auto& [text, n] : all) numbers.insert(n);
  EXPECT_EQ(numbers.size(), all.size());  // no number twice
  EXPECT_EQ(*numbers.rbegin(), all.size());  // and none skipped
  EXPECT_EQ(TypeParam::entries(v), all.size());
}

// ---- the vaults the proxy core holds ----

template <class C>
using ManagedContract = VaultContract<C>;

using ManagedVaults = ::testing::Types<Ram, Sqlite>;
TYPED_TEST_SUITE(ManagedContract, ManagedVaults);

TYPED_TEST(ManagedContract, EmptyInfoAndPurge) {
  auto& v = *this->vault;
  auto info = v.info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->entries, 0u);
  EXPECT_FALSE(info->oldest_created_at);
  EXPECT_EQ(info->persistent, TypeParam::kPersistent);
  EXPECT_EQ(v.purge_expired().value(), 0u);
}

TYPED_TEST(ManagedContract, BindingsReplaceAndClear) {
  auto& v = *this->vault;
  const auto& s = this->s;
  const auto& t = this->t;
  ASSERT_TRUE(v.bind_scope("resp_1", s));
  ASSERT_TRUE(v.bind_scope("resp_1", t));
  EXPECT_EQ(v.bound_scope("resp_1").value(), t);
  EXPECT_FALSE(v.bound_scope("never").value());
  EXPECT_EQ(this->num(s, email(), "x"), 1u);
  EXPECT_EQ(v.info()->entries, 1u);
  ASSERT_TRUE(v.clear());
  EXPECT_FALSE(v.bound_scope("resp_1").value());
  EXPECT_EQ(v.info()->entries, 0u);
  EXPECT_EQ(this->num(s, email(), "x"), 2u);
}

}  // namespace
