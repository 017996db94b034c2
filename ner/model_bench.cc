// Recognition with the tiny test model, so the figures are Kelp's own work around the model
// (cutting, hashing, tokenising, batching, decoding, filtering) plus a trivial network: pieces per
// second with a cold cache, and a text whose every piece is a cache hit.
#include <benchmark/benchmark.h>

#include <string>

#include "ner/model.h"
#include "ner/test_models.h"

namespace {

constexpr int kLines = 256;

// kLines distinct lines of ordinary length, made distinct by `round`.
std::string text_for(std::size_t round) {
  std::string text;
  for (int i = 0; i < kLines; ++i) {
    text += "Angela Merkel met Ann and Bob Smith in New York at the Acme Corp meeting, said the draft " +
            std::to_string(round) + "-" + std::to_string(i) + ".\n";
  }
  return text;
}

void BM_RecognizeColdPieces(benchmark::State& state) {
  auto model = kelp_ner::testing::load_model("good");
  std::size_t round = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string text = text_for(round++);  // never seen: every piece runs through the model
    state.ResumeTiming();
    auto got = model->recognize(text);
    if (!got) state.SkipWithError(got.error().message.c_str());
    benchmark::DoNotOptimize(got);
    bytes += text.size();
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RecognizeColdPieces)->Unit(benchmark::kMillisecond);

void BM_RecognizeCacheHits(benchmark::State& state) {
  auto model = kelp_ner::testing::load_model("good");
  const std::string text = text_for(1u << 30);
  if (!model->recognize(text)) state.SkipWithError("first run failed");
  for (auto _ : state) {
    auto got = model->recognize(text);
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RecognizeCacheHits)->Unit(benchmark::kMicrosecond);

}  // namespace
