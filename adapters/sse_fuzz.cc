// The reader on arbitrary bytes: cut in pieces chosen by the input itself, it must give the same
// events as the whole stream, every event written back must read back the same, and so must
// every event's data read as JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json.hpp>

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

// The same JSON but for the numbers, which the reader does not always round exactly (a number
// written back can read as a neighbouring double).
bool same_but_numbers(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_number() && b.is_number()) return true;
  if (a.kind() != b.kind()) return false;
  if (const auto* x = a.if_array()) {
    const auto& y = b.get_array();
    if (x->size() != y.size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i) {
      if (!same_but_numbers((*x)[i], y[i])) return false;
    }
    return true;
  }
  if (const auto* x = a.if_object()) {
    const auto& y = b.get_object();
    if (x->size() != y.size()) return false;
    for (auto i = x->begin(), j = y.begin(); i != x->end(); ++i, ++j) {
      if (i->key() != j->key() || !same_but_numbers(i->value(), j->value())) return false;
    }
    return true;
  }
  return a == b;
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
    // Data read as JSON (lone surrogate escapes included) is written back in a form that reads
    // back as the same value.
    if (auto v = kelp_adapters::read_data(e.data)) {
      auto back = kelp_adapters::read_data(kelp_adapters::with_data(e, *v).data);
      if (!back || !same_but_numbers(*back, *v)) std::abort();
    }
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
