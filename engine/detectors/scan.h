#pragma once
// Small text probes the built-in detectors share to skip text that cannot hold a match before a
// pattern is tried, so that a pattern runs only where its first characters are present.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/detect.h"
#include "text/regex.h"

namespace kelp_engine::detect {

inline constexpr std::size_t npos = std::string_view::npos;

inline bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
inline bool ascii_alnum(char c) { return ascii_digit(c) || ascii_upper(c) || ascii_lower(c); }

namespace wide {
// The answers below for a character outside ASCII.
bool digit_at(std::string_view text, std::size_t at, std::size_t* len);
bool word_before(std::string_view text, std::size_t at);
bool word_at(std::string_view text, std::size_t at);
}  // namespace wide

#if defined(__x86_64__)
// Whether the processor runs AVX2 instructions: the scans of a text read 32 bytes at a time where
// it does, 16 where it does not.
bool has_avx2();
#endif

// Whether a decimal digit of any script (general category Nd, what "\d" matches) starts at byte
// `at`; its byte length goes to *len. ASCII is answered in line: most text is.
inline bool digit_at(std::string_view text, std::size_t at, std::size_t* len = nullptr) {
  if (at >= text.size()) return false;
  const auto b = static_cast<unsigned char>(text[at]);
  if (b >= 0x80) return wide::digit_at(text, at, len);
  if (len) *len = 1;
  return b >= '0' && b <= '9';
}
// Whether the character ending just before `at` is such a digit.
bool digit_before(std::string_view text, std::size_t at);
// The first offset >= from where a decimal digit starts, or npos. ASCII text is skipped a byte at
// a time without decoding.
std::size_t next_digit(std::string_view text, std::size_t from);
// Walks the digit runs of a text forward, for a detector that looks at digits in text order:
// offsets asked about never decrease (a lower one is answered too, at the cost of a search).
class DigitCursor {
 public:
  explicit DigitCursor(const ScanText& text) : DigitCursor(text.text(), text.digit_runs()) {}
  // Over some of the text's runs (in order): the digits of the others are passed over.
  DigitCursor(std::string_view text, const std::vector<DigitRun>& runs) : text_(text), runs_(runs) {}
  // What next_digit(text, from) answers, from the runs.
  std::size_t next(std::size_t from) {
    // Mostly the start of a run a little further on, asked from where an earlier one ended.
    if (i_ > 0 && runs_[i_ - 1].end > from) return next_slow(from);
    while (i_ < runs_.size() && runs_[i_].end <= from) ++i_;
    if (i_ == runs_.size()) return npos;
    return from <= runs_[i_].start ? runs_[i_].start : next_slow(from);
  }
  // What next(runs[r].start) answers, for the runs the cursor was made over: the start of run `r`
  // at once where the cursor has not passed it, rather than after a step over each run between.
  std::size_t next_at_run(std::size_t r) {
    if (i_ > r) return next(runs_[r].start);
    i_ = r;
    return runs_[r].start;
  }
  // The run holding the digit that next() found last.
  const DigitRun& run() const { return runs_[i_]; }

 private:
  std::size_t next_slow(std::size_t from);

  std::string_view text_;
  const std::vector<DigitRun>& runs_;
  std::size_t i_ = 0;
};

// Whether the character ending just before `at` is a word character (word_char; false at the
// start).
inline bool word_before(std::string_view text, std::size_t at) {
  if (at == 0) return false;
  const auto b = static_cast<unsigned char>(text[at - 1]);
  if (b >= 0x80) return wide::word_before(text, at);
  return ascii_alnum(static_cast<char>(b)) || b == '_';
}
// Whether the character starting at `at` is a word character (false at the end).
inline bool word_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  const auto b = static_cast<unsigned char>(text[at]);
  if (b >= 0x80) return wide::word_at(text, at);
  return ascii_alnum(static_cast<char>(b)) || b == '_';
}


// The byte length of a no-break space (U+00A0) or narrow no-break space (U+202F) at `at`, else 0:
// many locales group the digits of a number with these where others write a space.
inline std::size_t no_break_space_at(std::string_view text, std::size_t at) {
  if (at >= text.size() || static_cast<unsigned char>(text[at]) < 0xC2) return 0;  // mostly ASCII: asked once
  if (at + 1 < text.size() && text[at] == '\xC2' && text[at + 1] == '\xA0') return 2;
  if (at + 2 < text.size() && text[at] == '\xE2' && text[at + 1] == '\x80' && text[at + 2] == '\xAF') return 3;
  return 0;
}

// Whether `c` is one of the ASCII separators of a written number: " ()-./".
inline bool number_separator(char c) {
  static constexpr auto kSeparator = [] {
    std::array<bool, 256> t{};
    for (const unsigned char b : std::string_view(" ()-./")) t[b] = true;
    return t;
  }();
  return kSeparator[static_cast<unsigned char>(c)];
}
// The byte length of a separator of a written number at `at` (one of those, a no-break space or a
// narrow no-break space), else 0: what stands between the runs of a NumberGroup.
inline std::size_t number_separator_at(std::string_view text, std::size_t at) {
  if (at < text.size() && number_separator(text[at])) return 1;
  return no_break_space_at(text, at);
}

// One try of an anchored pattern (its branches all begin with \G) at `at`.
inline bool match_at(const kelp_text::Regex& re, std::string_view text, std::size_t at, kelp_text::RegexMatch& m) {
  return re.find(text, at, m) == kelp_text::Regex::Find::match;
}

// Compiles one of the built-in patterns, to be tried anchored (with \G) or over short texts; they
// are fixed, so a failure is a programming error. "\b" in them is a boundary by word_char.
kelp_text::Regex builtin_pattern(std::string_view pattern, bool caseless = false);

}  // namespace kelp_engine::detect
