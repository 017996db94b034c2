// Speed of the stream path: the event reader on a long line arriving in small chunks.
#include <benchmark/benchmark.h>

#include "adapters/sse.h"

namespace {

using kelp_adapters::sse::SseEvent;
using kelp_adapters::sse::SseParser;

// One event whose single data line is 1 MiB, fed in 1 KiB chunks: the reader must not search the
// whole line again with every chunk.
void BM_SseLongLineInSmallChunks(benchmark::State& state) {
  std::string bytes = "data: ";
  bytes.append(std::size_t{1} << 20, 'x');
  bytes += "\n\n";
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    SseParser p;
    std::vector<SseEvent> out;
    for (std::size_t i = 0; i < bytes.size(); i += chunk) p.feed(std::string_view(bytes).substr(i, chunk), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_SseLongLineInSmallChunks)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace
