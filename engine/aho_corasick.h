#pragma once
// A compact Aho-Corasick matcher over bytes: all patterns in one pass over the text, reporting
// every occurrence of every pattern, nested and overlapping ones included. The search runs a full
// transition table over byte classes (the bytes the patterns use, and one class for all others),
// one lookup per byte; beyond a size bound it falls back to the sparse trie with failure links.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelp_engine {

class AhoCorasick {
 public:
  // Largest dense table by default, in entries (4 bytes each).
  static constexpr std::size_t kMaxDenseEntries = std::size_t{1} << 24;

  // Pattern i of `patterns` is reported as i; duplicates stay separate patterns. With
  // `ascii_case_insensitive` ASCII letters match either case and every other byte exactly.
  // Empty patterns are never reported. The dense table is built when it has at most
  // `max_dense_entries` entries.
  AhoCorasick(const std::vector<std::string>& patterns, bool ascii_case_insensitive,
              std::size_t max_dense_entries = kMaxDenseEntries);

  // Calls fn(pattern, start, end) for every occurrence, ordered by end; occurrences with the same
  // end come longest first, equal patterns in pattern order.
  template <class Fn>
  void find_overlapping(std::string_view text, Fn&& fn) const {
    std::uint32_t s = 0;
    const bool dense = !dfa_.empty();
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      s = dense ? dfa_[static_cast<std::size_t>(s) * classes_ + class_[c]] : step(s, fold(c));
      for (std::uint32_t o = s; o != kNone; o = states_[o].out_link) {
        const State& st = states_[o];
        for (std::uint32_t k = st.out_begin; k < st.out_end; ++k) {
          const std::uint32_t p = outputs_[k];
          fn(static_cast<std::size_t>(p), i + 1 - lengths_[p], i + 1);
        }
      }
    }
  }

  std::size_t pattern_count() const { return lengths_.size(); }
  std::size_t state_count() const { return states_.size(); }
  bool dense() const { return !dfa_.empty(); }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  struct State {
    std::uint32_t edge_begin = 0, edge_end = 0;  // into labels_/targets_, sorted by label
    std::uint32_t fail = 0;
    std::uint32_t out_begin = 0, out_end = 0;    // own patterns, into outputs_
    std::uint32_t out_link = kNone;              // nearest state on the fail chain with output (or self)
  };

  unsigned char fold(unsigned char c) const { return (fold_ && c >= 'A' && c <= 'Z') ? c + 32 : c; }
  std::uint32_t child(std::uint32_t s, unsigned char c) const;  // kNone when absent
  std::uint32_t step(std::uint32_t s, unsigned char c) const {
    for (;;) {
      if (s == 0) return root_[c];
      const std::uint32_t t = child(s, c);
      if (t != kNone) return t;
      s = states_[s].fail;
    }
  }

  bool fold_ = false;
  std::uint8_t class_[256] = {};  // byte (as found in the text) -> class; 0 for bytes no pattern uses
  std::size_t classes_ = 1;
  std::vector<std::uint32_t> dfa_;  // state * classes_ + class -> next state
  std::vector<State> states_;
  std::vector<unsigned char> labels_;
  std::vector<std::uint32_t> targets_;
  std::uint32_t root_[256] = {};
  std::vector<std::uint32_t> outputs_;
  std::vector<std::uint32_t> lengths_;
};

}  // namespace kelp_engine
