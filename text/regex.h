#pragma once
// A compiled PCRE2 pattern (UTF, Unicode classes, JIT), shared read-only by many threads.
// Texts handed to find must be valid UTF-8: the engine checks bodies once, not per search.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"

namespace kelp_text {

struct RegexOptions {
  bool caseless = false;
  bool ucp = true;              // \d \w \s \b by Unicode rules
  bool multiline = false;
  bool dotall = false;
  std::size_t max_size = 0;     // compiled size limit in bytes (0: none); a user's rule gets one
  std::uint32_t match_limit = 0;  // backtracking and heap limits per search (0: PCRE2's defaults)
  std::uint32_t depth_limit = 0;
  std::uint32_t heap_limit_kib = 0;
};

// The groups of one match: group i spans [start(i), end(i)); an unset group has start npos.
class RegexMatch {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::size_t start(std::size_t g = 0) const { return g < spans_.size() ? spans_[g].first : npos; }
  std::size_t end(std::size_t g = 0) const { return g < spans_.size() ? spans_[g].second : npos; }
  bool matched(std::size_t g) const { return start(g) != npos; }
  std::string_view group(std::string_view text, std::size_t g) const {
    return matched(g) ? text.substr(start(g), end(g) - start(g)) : std::string_view();
  }

 private:
  friend class Regex;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
};

class Regex {
 public:
  enum class Find { match, none, limit };

  // The error text is PCRE2's own message (with the offset for syntax errors).
  [[nodiscard]] static kelp::expected<Regex, std::string> compile(std::string_view pattern,
                                                                  const RegexOptions& opts = {});

  // First match starting at or after `from` (only at `from` when anchored). A search that hits a
  // limit reports `limit`.
  Find find(std::string_view text, std::size_t from, RegexMatch& m, bool anchored = false) const;
  // The same search by PCRE2's DFA matcher, which never backtracks: its time grows with the text
  // and the pattern, never exponentially, so it can search what find() ran out of its budget on.
  // It finds the leftmost match and, of those starting there, the longest; groups are not set.
  // A pattern it cannot run (back references, for one) reports `limit`, as does a limit.
  Find find_dfa(std::string_view text, std::size_t from, RegexMatch& m) const;
  // Whether the whole of `text` matches (anchored at both ends).
  bool full_match(std::string_view text) const;
  bool matches(std::string_view text) const {
    RegexMatch m;
    return find(text, 0, m) == Find::match;
  }
  // Calls fn(match) for every match left to right, never overlapping, never an empty match where
  // the previous one ended. Stops early when fn returns false. Returns false if a limit was hit.
  template <class Fn>
  bool for_each(std::string_view text, Fn&& fn) const {
    RegexMatch m;
    std::size_t at = 0;
    std::size_t last_end = static_cast<std::size_t>(-1);
    while (at <= text.size()) {
      const Find r = find(text, at, m);
      if (r == Find::limit) return false;
      if (r == Find::none) break;
      if (m.start() == m.end() && m.start() == last_end) {
        at = next_char(text, m.start());
        if (at > text.size()) break;
        continue;
      }
      if (!fn(static_cast<const RegexMatch&>(m))) break;
      last_end = m.end();
      at = m.end() > m.start() ? m.end() : next_char(text, m.end());
    }
    return true;
  }

  int group_index(std::string_view name) const;  // -1 when absent
  std::size_t group_count() const;               // capture groups, not counting group 0
  bool empty_match() const;                      // whether the pattern matches the empty text
  const std::string& pattern() const;
  // The start of the character after the one at `at` (at + 1 at the end of the text).
  static std::size_t next_char(std::string_view text, std::size_t at);

 private:
  struct Impl;
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A literal escaped so that it matches itself and nothing else.
std::string regex_escape(std::string_view literal);

}  // namespace kelp_text
