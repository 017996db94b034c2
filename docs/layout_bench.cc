// Page layout speed: glyphs per second over a synthetic 100-page document, and over one page whose
// glyphs grow, to show the layout stays linear in a page's glyphs.
#include <benchmark/benchmark.h>

#include <random>

#include "docs/layout.h"
#include "docs/layout_fixture.h"

namespace kelp_docs::layout {
namespace {

const char* const kWords[] = {"the", "quarterly", "report", "shows", "revenue", "growth", "of", "12%", "in",
                              "Europe", "and", "exam-", "customer", "accounts", "were", "reviewed", "by", "Jean-Paul"};

// A page of `lines` body lines with a running header, a heading and a page-number footer.
Page synthetic_page(std::mt19937& rng, int number, int lines) {
  Page p;
  p.height = 792;
  fixture::add_line(p.glyphs, "Example Corp - Annual Report", 72, 760, 9);
  fixture::add_line(p.glyphs, "Section " + std::to_string(number), 72, 720, 16);
  float y = 700;
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  for (int l = 0; l < lines; ++l, y -= 12) {
    std::string text = l % 9 == 0 ? "\u2022 " : "";
    while (text.size() < 80) (text += kWords[pick(rng)]) += ' ';
    fixture::add_line(p.glyphs, text, 72, y - (l / 9) * 6.0f, 10);
  }
  fixture::add_line(p.glyphs, "Page " + std::to_string(number) + " of 100", 280, 30, 9);
  return p;
}

void BM_LayoutDocument(benchmark::State& state) {
  std::mt19937 rng(17);
  std::vector<Page> pages;
  std::size_t glyphs = 0;
  for (int i = 1; i <= 100; ++i) {
    pages.push_back(synthetic_page(rng, i, 48));
    glyphs += pages.back().glyphs.size();
  }
  for (auto _ : state) benchmark::DoNotOptimize(markdown(pages));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * glyphs));
  state.counters["glyphs"] = static_cast<double>(glyphs);
}
BENCHMARK(BM_LayoutDocument)->Unit(benchmark::kMillisecond);

// One page whose lines all continue one paragraph: the joining rules look at every line of it.
void BM_LayoutOneLongBlock(benchmark::State& state) {
  Page p;
  p.height = 792;
  const int lines = static_cast<int>(state.range(0));
  for (int i = 0; i < lines; ++i) fixture::add_line(p.glyphs, "words in a wrapped para-", 72, 700 - 0.01f * i, 10);
  std::vector<Page> pages{p};
  for (auto _ : state) benchmark::DoNotOptimize(markdown(pages));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * p.glyphs.size()));
}
BENCHMARK(BM_LayoutOneLongBlock)->Arg(1000)->Arg(8000)->Arg(64000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelp_docs::layout
