#include "engine/string_plan.h"

#include <cstring>
#include <limits>

#include "text/json.h"

namespace kelp_engine {

namespace {

constexpr unsigned char kMarker = 0xFF;
constexpr std::size_t kMatchBytes = 5;  // six bits each
constexpr std::size_t kMaxMatch = (std::size_t{1} << (6 * kMatchBytes)) - 1;
constexpr std::size_t kMaxEscapes = 63;

}  // namespace

void append_escaped(std::string_view text, std::size_t times, std::string& out) {
  if (times == 0 || kelp_text::json::escapes_to_itself(text)) {
    out += text;
    return;
  }
  std::string now(text), next;
  for (std::size_t i = 0; i + 1 < times; ++i) {
    next.clear();
    kelp_text::json::json_escape(now, next);
    now.swap(next);
  }
  kelp_text::json::json_escape(now, out);
}

void fill(std::string_view literal, const StringPlan& plan, PlaceholderOf placeholder, std::string& out) {
  std::size_t at = 0;
  for (const StringPlan::Hole& h : plan.holes) {
    out.append(literal.data() + at, h.start - at);
    append_escaped(placeholder(h.match), h.escapes, out);
    at = h.end;
  }
  out.append(literal.data() + at, literal.size() - at);
}

void append_marker(std::size_t match, std::size_t escapes, std::string& out) {
  // Out of range, the marker reads as a bad one and the plan is not kept.
  if (match > kMaxMatch || escapes > kMaxEscapes) match = kMaxMatch, escapes = kMaxEscapes + 1;
  out.push_back(static_cast<char>(kMarker));
  for (std::size_t i = 0; i < kMatchBytes; ++i) out.push_back(static_cast<char>(0x80 | ((match >> (6 * i)) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (escapes & 0x7F)));
}

bool resolve(std::string_view literal, std::string_view marked, PlaceholderOf placeholder, StringPlan& plan,
             std::string& out) {
  plan.holes.clear();
  plan.holes.reserve(plan.found.matches.size());
  bool ok = true;
  std::size_t at = 0, from = 0;  // in `literal`, in `marked`
  std::string value;
  std::vector<bool> seen(plan.found.matches.size());
  for (;;) {
    const void* hit = std::memchr(marked.data() + from, kMarker, marked.size() - from);
    const std::size_t to = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - marked.data()) : marked.size();
    const std::string_view run = marked.substr(from, to - from);
    out += run;
    ok = ok && literal.substr(at, run.size()) == run;  // `at` stays within the literal while ok
    at += run.size();
    if (!hit) break;
    if (to + kMarkerSize > marked.size()) {  // never written so: a marker is whole
      ok = false;
      break;
    }
    std::size_t match = 0;
    for (std::size_t i = 0; i < kMatchBytes; ++i) {
      match |= (static_cast<std::size_t>(static_cast<unsigned char>(marked[to + 1 + i])) & 0x3F) << (6 * i);
    }
    const std::size_t escapes = static_cast<unsigned char>(marked[to + 1 + kMatchBytes]) & 0x7F;
    from = to + kMarkerSize;
    if (match >= plan.found.matches.size() || escapes > kMaxEscapes) {
      ok = false;
      continue;
    }
    append_escaped(placeholder(match), escapes, out);
    if (!ok) continue;
    const Match& m = plan.found.matches[match];
    value.clear();
    append_escaped(std::string_view(plan.values).substr(m.start, m.end - m.start), escapes, value);
    ok = !seen[match] && literal.substr(at, value.size()) == value;
    seen[match] = true;
    plan.holes.push_back(StringPlan::Hole{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(at + value.size()),
                                          static_cast<std::uint32_t>(match), static_cast<std::uint32_t>(escapes)});
    at += value.size();
  }
  ok = ok && at == literal.size() && plan.holes.size() == plan.found.matches.size() &&
       literal.size() <= std::numeric_limits<std::uint32_t>::max();
  if (!ok) plan.holes.clear();
  return ok;
}

}  // namespace kelp_engine
