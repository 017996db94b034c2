// PDF reading speed through the real PDFium (from scripts/install-deps.sh): pages per second over
// a 150-page text PDF made with reportlab, and over 10,000 empty pages.
#include <benchmark/benchmark.h>

#include "docs/pdf_testing.h"
#include "docs/types/pdf_reader.h"

namespace kelp_docs::types::pdf {
namespace {

void read_pages(benchmark::State& state, std::string_view file, std::uint32_t pages) {
  auto engine = testing::real();
  if (!engine) {
    state.SkipWithError("no PDFium in .deps/pdfium: run scripts/install-deps.sh");
    return;
  }
  const std::string bytes = testing::pdf(file);
  PdfReader reader(engine);
  const Limits limits{pages, 64ull << 20, std::chrono::seconds(600)};
  for (auto _ : state) {
    ReadResult r = reader.read(bytes, limits);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * pages, benchmark::Counter::kIsRate);
}

void BM_PdfiumTextPages(benchmark::State& state) { read_pages(state, "150-pages.pdf", 150); }
BENCHMARK(BM_PdfiumTextPages)->Unit(benchmark::kMillisecond);

void BM_PdfiumEmptyPages(benchmark::State& state) { read_pages(state, "empty-10000.pdf", 10000); }
BENCHMARK(BM_PdfiumEmptyPages)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelp_docs::types::pdf
