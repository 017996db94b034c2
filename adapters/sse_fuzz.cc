// The reader on arbitrary bytes: cut in pieces chosen by the input itself, it must give the same
// events as the whole stream, and every event written back must read back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "adapters/sse.h"

namespace {

using kelp_adapters::sse::SseEvent;
using kelp_adapters::sse::SseParser;

std::vector<SseEvent> read(std::string_view s, std::size_t step) {
  SseParser p;
  std::vector<SseEvent> out;
  if (step == 0) {
    p.feed(s, out);
  } else {
    for (std::size_t i = 0; i < s.size(); i += step) p.feed(s.substr(i, step), out);
  }
  if (auto e = p.finish()) out.push_back(std::move(*e));
  return out;
}

// A CR right before a line end cannot be written in a form that reads back with it.
bool ends_in_cr(std::string_view s) {
  for (std::size_t lf = s.find('\n'); lf != std::string_view::npos; lf = s.find('\n', lf + 1)) {
    if (lf > 0 && s[lf - 1] == '\r') return true;
  }
  return !s.empty() && s.back() == '\r';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 17;
  std::string_view s(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto whole = read(s, 0);
  if (read(s, step) != whole) std::abort();
  if (read(s, 1) != whole) std::abort();
  for (const SseEvent& e : whole) {
    if (!e.event && e.data.empty() && e.extra.empty()) continue;  // writes as a blank line only
    if (ends_in_cr(e.data) || (e.event && ends_in_cr(*e.event))) continue;
    bool cr = false;
    for (const auto& l : e.extra) cr = cr || ends_in_cr(l);
    if (cr) continue;
    const auto back = read(e.to_bytes(), 0);
    if (back.size() != 1 || back[0] != e) std::abort();
  }
  return 0;
}
