// The encrypted vault on the request path: a value seen for the first time (MAC, encryption,
// one transaction), a value answered from the caches (MAC only), and values the caches no
// longer hold (database read, decryption, touch), on one thread and on eight sharing the vault.
#include <benchmark/benchmark.h>

#include <atomic>
#include <numeric>

#include "testing/temp_dir.h"
#include "vault/sqlite_vault.h"

namespace {

using kelp_engine::ScopeId;
using kelp_engine::kinds::email;
using kelp_vault::SqliteVault;

// More values than the caches hold (4,096), visited in order, so that every visit misses.
constexpr int kColdValues = 20'000;
constexpr int kHotValues = 1'000;

std::string value_of(int i) { return "person" + std::to_string(i) + "@example.com"; }

struct Fixture {
  kelp_testing::TempDir dir;
  std::shared_ptr<SqliteVault> vault;
  ScopeId scope = ScopeId::profile("bench");

  explicit Fixture(int values) {
    kelp_vault::MasterKey key;
    std::iota(key.begin(), key.end(), std::uint8_t{7});
    vault = SqliteVault::open(dir / "kelp-vault.db", key, 7 * 86'400).value();
    for (int i = 0; i < values; ++i) (void)vault->get_or_create(scope, email(), value_of(i));
  }
};

Fixture& hot() {
  static Fixture f(kHotValues);
  return f;
}
Fixture& cold() {
  static Fixture f(kColdValues);
  return f;
}

void BM_VaultNewValue(benchmark::State& state) {
  static Fixture f(0);
  static std::atomic<long> next{0};  // every run of every thread asks for values never seen
  for (auto _ : state) {
    auto n = f.vault->get_or_create(f.scope, email(), "new" + std::to_string(next++) + "@example.com");
    benchmark::DoNotOptimize(n);
  }
}

void BM_VaultCachedHit(benchmark::State& state) {
  Fixture& f = hot();
  std::vector<std::string> values;
  for (int i = 0; i < kHotValues; ++i) values.push_back(value_of(i));
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    auto n = f.vault->get_or_create(f.scope, email(), values[i++ % values.size()]);
    benchmark::DoNotOptimize(n);
  }
}

void BM_VaultColdLookup(benchmark::State& state) {
  Fixture& f = cold();
  std::uint64_t n = 1 + static_cast<std::uint64_t>(state.thread_index()) * (kColdValues / 8);
  for (auto _ : state) {
    auto v = f.vault->lookup(f.scope, email(), n);
    benchmark::DoNotOptimize(v);
    if (++n > kColdValues) n = 1;
  }
}

void BM_VaultColdGetOrCreate(benchmark::State& state) {
  Fixture& f = cold();
  std::vector<std::string> values;
  for (int i = 0; i < kColdValues; ++i) values.push_back(value_of(i));
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * (kColdValues / 8);
  for (auto _ : state) {
    auto n = f.vault->get_or_create(f.scope, email(), values[i++ % values.size()]);
    benchmark::DoNotOptimize(n);
  }
}

}  // namespace

BENCHMARK(BM_VaultNewValue)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_VaultCachedHit)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_VaultColdLookup)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_VaultColdGetOrCreate)->Threads(1)->Threads(8)->UseRealTime();
