// Speed of the user's rules on the request path: the dictionary (one pass per group however many
// terms) and overlap resolution with the allowlist (O(n log n) in the number of candidates).
#include <benchmark/benchmark.h>

#include <random>

#include "engine/allowlist.h"
#include "engine/dictionary.h"

namespace {

std::string word(std::mt19937& rng, std::size_t len) {
  std::string w;
  for (std::size_t i = 0; i < len; ++i) w.push_back(static_cast<char>('a' + rng() % 26));
  return w;
}

// `terms` dictionary entries (a tenth non-ASCII, so all three groups run) over 64 KiB of words.
void BM_DictionaryFind(benchmark::State& state) {
  std::mt19937 rng(42);
  std::vector<kelp_engine::DictionaryEntry> entries;
  for (int i = 0; i < state.range(0); ++i) {
    std::string t = word(rng, 4 + rng() % 8);
    if (i % 10 == 0) t += "\xC3\xA9";
    entries.push_back({t, "CLIENT", i % 3 == 0});
  }
  auto d = kelp_engine::Dictionary::make(entries);
  std::string text;
  while (text.size() < (64u << 10)) {
    text += rng() % 50 == 0 ? entries[rng() % entries.size()].term : word(rng, 3 + rng() % 8);
    text += rng() % 7 == 0 ? ". " : " ";
  }
  for (auto _ : state) {
    std::vector<kelp_engine::Candidate> out;
    d->find(text, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DictionaryFind)->Arg(10)->Arg(300)->Arg(10000)->Unit(benchmark::kMicrosecond);

// `n` candidates, many nested inside allowed web addresses.
void BM_ResolveAllowed(benchmark::State& state) {
  std::mt19937 rng(7);
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::string text;
  std::vector<kelp_engine::Candidate> cs;
  for (std::size_t i = 0; i < n / 4; ++i) {
    const std::size_t at = text.size();
    text += "https://example.com/?t=" + word(rng, 20) + " ";
    cs.push_back({kelp_engine::Source::builtin(), kelp_engine::kinds::url(), at, text.size() - 1, 15});
    cs.push_back({kelp_engine::Source::builtin(), kelp_engine::kinds::secret(), at + 23, at + 43, 10});
    cs.push_back({kelp_engine::Source::builtin(), kelp_engine::kinds::email(), at + 20, at + 30, 14});
    cs.push_back({kelp_engine::Source::builtin(), kelp_engine::kinds::phone(), at + 25, at + 28, 17});
  }
  const kelp_engine::Allowlist allow({"example.com"});
  for (auto _ : state) {
    auto kept = kelp_engine::resolve_allowed(text, cs, allow);
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ResolveAllowed)->Arg(1000)->Arg(40000)->Unit(benchmark::kMicrosecond);

}  // namespace
