#include "engine/detect.h"

#include <algorithm>
#include <iterator>
#include <map>

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include "text/unicode.h"

namespace kelp_engine {

namespace unicode = kelp_text::unicode;

std::size_t search_all(const std::vector<std::unique_ptr<Detector>>& detectors, std::string_view text,
                       std::vector<Candidate>& out) {
  // The runs of digits are kept per thread from text to text, so that their room is taken once
  // rather than grown anew for every text; room for a text of many runs is given back.
  thread_local ScanText shared("");
  shared.reset(text);
  std::size_t unsearched = 0;
  for (const auto& d : detectors) unsearched += d->search(shared, out);
  shared.release_if_over(std::size_t{1} << 12);
  return unsearched;
}

std::vector<Candidate> resolve(std::vector<Candidate> cs) {
  // Mostly no two candidates overlap: then none competes, and every one that is not empty is kept.
  {
    std::vector<Candidate> apart;
    apart.reserve(cs.size());
    for (const Candidate& c : cs) {
      if (c.start < c.end) apart.push_back(c);
    }
    std::sort(apart.begin(), apart.end(), [](const Candidate& a, const Candidate& b) { return a.start < b.start; });
    bool overlap = false;
    for (std::size_t i = 1; i < apart.size() && !overlap; ++i) overlap = apart[i - 1].end > apart[i].start;
    if (!overlap) return apart;
  }
  std::stable_sort(cs.begin(), cs.end(), [](const Candidate& a, const Candidate& b) {
    const std::size_t la = a.end - a.start, lb = b.end - b.start;
    if (la != lb) return la > lb;
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.start < b.start;
  });
  // Kept spans are disjoint, so an ordered map from start to end answers "overlaps any kept
  // span" by looking at the neighbours of the candidate's start.
  std::map<std::size_t, std::size_t> kept_spans;
  std::vector<Candidate> kept;
  for (Candidate& c : cs) {
    if (c.start >= c.end) continue;
    auto next = kept_spans.lower_bound(c.start);
    if (next != kept_spans.end() && next->first < c.end) continue;
    if (next != kept_spans.begin()) {
      auto prev = std::prev(next);
      if (prev->second > c.start) continue;
    }
    kept_spans.emplace(c.start, c.end);
    kept.push_back(std::move(c));
  }
  std::sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) { return a.start < b.start; });
  return kept;
}

bool word_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
  if (c == unicode::kNone || c > 0x10FFFF) return false;
  const auto u = static_cast<UChar32>(c);
  if ((U_GET_GC_MASK(u) & (U_GC_L_MASK | U_GC_N_MASK)) == 0) return false;
  UErrorCode err = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(u, &err);
  static constexpr UScriptCode kWithoutSpaces[] = {USCRIPT_HAN,      USCRIPT_HIRAGANA, USCRIPT_KATAKANA,
                                                   USCRIPT_HANGUL,   USCRIPT_BOPOMOFO, USCRIPT_THAI,
                                                   USCRIPT_LAO,      USCRIPT_KHMER,    USCRIPT_MYANMAR};
  if (script != USCRIPT_COMMON && script != USCRIPT_INHERITED) {
    return std::find(std::begin(kWithoutSpaces), std::end(kWithoutSpaces), script) == std::end(kWithoutSpaces);
  }
  // Shared characters (the prolonged sound mark) count with the scripts that use them.
  for (const UScriptCode sc : kWithoutSpaces) {
    if (uscript_hasScript(u, sc)) return false;
  }
  return true;
}

std::string with_word_boundaries(std::string_view pattern) {
  // Every built-in pattern is tried thousands of times per request and compiled once per process,
  // both on the request path: a boundary is written so that it costs little in both.
  // W, a word character: ASCII first, then a letter or number that is neither ASCII (ASCII
  // punctuation and space leave at the first class) nor of the scripts above (their
  // script-extension names as PCRE2 knows them). Case never matters to it: caseless, the ASCII
  // range would take in KELVIN SIGN and LONG S. It is defined once per pattern, in a group that is
  // never matched itself and numbered after the pattern's own groups, and called where needed.
  // A boundary: after W, no W follows; elsewhere, W follows.
  static constexpr std::string_view kBoundary = "(?(?<=(?&kelp_w))(?!(?&kelp_w))|(?=(?&kelp_w)))";
  static constexpr std::string_view kWord =
      R"((?(DEFINE)(?<kelp_w>(?-i:[A-Za-z0-9_]|(?![\x00-\x7f\p{scx:Hani}\p{scx:Hira}\p{scx:Kana}\p{scx:Hang}\p{scx:Bopo}\p{scx:Thai}\p{scx:Laoo}\p{scx:Khmr}\p{scx:Mymr}])[\p{L}\p{N}]))))";
  std::string out;
  out.reserve(pattern.size() + 64);
  bool used = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 'b') {
        out += kBoundary;
        used = true;
      } else {
        out.append(pattern, i, 2);
      }
      ++i;
      continue;
    }
    out.push_back(pattern[i]);
  }
  if (used) out += kWord;
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> emphasis_runs(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  auto before = [&](std::size_t at) { return at == 0 ? unicode::kNone : unicode::decode_before(text, at); };
  auto after = [&](std::size_t at) { return at >= text.size() ? unicode::kNone : unicode::decode_at(text, at); };
  auto blank = [](char32_t c) { return c == unicode::kNone || unicode::is_white_space(c); };
  // The opening run waiting for its pair, which waits only to the end of its line.
  std::size_t open = std::string_view::npos, open_end = 0, line_end = 0;
  for (std::size_t at = text.find('_'); at != std::string_view::npos; at = text.find('_', at)) {
    if (open != std::string_view::npos && at > line_end) open = std::string_view::npos;
    std::size_t end = at;
    while (end < text.size() && text[end] == '_') ++end;
    const char32_t prev = before(at), next = after(end);
    const bool can_open = (prev == unicode::kNone || !word_char(prev)) && !blank(next);
    const bool can_close = !blank(prev) && prev != '_' && (next == unicode::kNone || !word_char(next));
    if (open != std::string_view::npos && can_close && end - at == open_end - open) {
      runs.emplace_back(open, open_end);
      runs.emplace_back(at, end);
      open = std::string_view::npos;
    } else if (can_open) {
      open = at;
      open_end = end;
      if (end > line_end) line_end = std::min(text.find('\n', end), text.size());
    }
    at = end;
  }
  return runs;
}

bool word_bounded(std::string_view text, std::size_t start, std::size_t end) {
  if (start > 0 && word_char(unicode::decode_before(text, start))) return false;
  if (end < text.size() && word_char(unicode::decode_at(text, end))) return false;
  return true;
}

}  // namespace kelp_engine
