#include "engine/detect.h"

#include <algorithm>
#include <iterator>
#include <map>

#include "text/unicode.h"

namespace kelp_engine {

namespace unicode = kelp_text::unicode;

std::vector<Candidate> resolve(std::vector<Candidate> cs) {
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

bool word_bounded(std::string_view text, std::size_t start, std::size_t end) {
  if (start > 0 && unicode::is_word(unicode::decode_before(text, start))) return false;
  if (end < text.size() && unicode::is_word(unicode::decode_at(text, end))) return false;
  return true;
}

}  // namespace kelp_engine
