// Text decoding speed in megabytes per second: valid UTF-8 (taken as it is after one check), a
// UTF-16 file with its mark, and legacy encodings that go through the detector.
#include <benchmark/benchmark.h>

#include <string>

#include "docs/types/charset.h"
#include "docs/types/text.h"

namespace kelp_docs::types::text {
namespace {

constexpr std::size_t kSize = 4 << 20;

std::string repeat(std::string_view unit) {
  std::string out;
  out.reserve(kSize + unit.size());
  while (out.size() < kSize) out += unit;
  return out;
}

void decode_all(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    auto r = decode(bytes);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_DecodeUtf8Ascii(benchmark::State& state) {
  static const std::string s = repeat("def handler(event):\n    return {\"status\": 200, \"user\": \"alice@example.com\"}\n");
  decode_all(state, s);
}
BENCHMARK(BM_DecodeUtf8Ascii);

void BM_DecodeUtf8Mixed(benchmark::State& state) {
  static const std::string s = repeat("Caf\xC3\xA9 \xE2\x82\xAC 12 \xE6\x97\xA5\xE6\x9C\xAC \xD0\x9F\xD1\x80\xD0\xB8 and some plain words.\n");
  decode_all(state, s);
}
BENCHMARK(BM_DecodeUtf8Mixed);

void BM_DecodeUtf16WithMark(benchmark::State& state) {
  static const std::string s = [] {
    std::string ascii = repeat("Plain words in UTF-16, as Windows tools write them.\r\n");
    std::string out = "\xFF\xFE";
    for (char c : ascii) (out += c) += '\0';
    return out;
  }();
  decode_all(state, s);
}
BENCHMARK(BM_DecodeUtf16WithMark);

void BM_DecodeDetectedWindows1252(benchmark::State& state) {
  static const std::string s = repeat("R\xE9sum\xE9: the caf\xE9 meeting with Fran\xE7ois costs 20\x80, na\xEFve plans.\n");
  decode_all(state, s);
}
BENCHMARK(BM_DecodeDetectedWindows1252);

void BM_DecodeDetectedShiftJis(benchmark::State& state) {
  static const std::string s = repeat("\x82\xB1\x82\xEA\x82\xCD\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x83\x65\x83\x4C\x83\x58\x83\x67\x82\xC5\x82\xB7\x81\x42\n");
  decode_all(state, s);
}
BENCHMARK(BM_DecodeDetectedShiftJis);

void BM_DetectOnly(benchmark::State& state) {
  static const std::string s = repeat("R\xE9sum\xE9: the caf\xE9 meeting with Fran\xE7ois costs 20\x80, na\xEFve plans.\n");
  for (auto _ : state) benchmark::DoNotOptimize(charset::detect(s));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_DetectOnly);

}  // namespace
}  // namespace kelp_docs::types::text
