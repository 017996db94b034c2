#pragma once
// What every detector shares: the Candidate it produces, the Detector interface, overlap
// resolution and the whole-word test.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kind.h"

namespace kelp_engine {

// Priorities among overlapping candidates of equal length: the lower number wins. The user's own
// rules beat every built-in detector; name detection loses to everything.
namespace priority {
inline constexpr std::uint8_t dictionary = 0;
inline constexpr std::uint8_t custom = 5;
inline constexpr std::uint8_t secret = 10;
inline constexpr std::uint8_t card = 11;
inline constexpr std::uint8_t iban = 12;
inline constexpr std::uint8_t natid = 13;
inline constexpr std::uint8_t email = 14;
inline constexpr std::uint8_t url = 15;
inline constexpr std::uint8_t ip = 16;
inline constexpr std::uint8_t phone = 17;
inline constexpr std::uint8_t ner = 20;
}  // namespace priority

// A run of decimal digits of any script (general category Nd, what "\d" matches) that no digit
// stands right before or after.
struct DigitRun {
  std::size_t start = 0;   // byte offset of its first digit
  std::size_t end = 0;     // byte offset after its last digit
  std::size_t digits = 0;  // how many digits; end - start when all are ASCII
  bool ascii() const { return digits == end - start; }
  friend bool operator==(const DigitRun&, const DigitRun&) = default;
};

// The runs of decimal digits of a text, in order.
std::vector<DigitRun> digit_runs(std::string_view text);

// A row of runs of ScanText::free_runs() that follow one another with only separators between
// them: one or more of " ()-./", U+00A0 and U+202F after each run but the last. Cards, phone
// numbers and IP addresses are written this way, so a detector of numbers looks at the few rows
// whose size allows one of its values and passes over the rest.
struct NumberGroup {
  std::size_t first = 0;   // index in free_runs() of its first run (in large_runs() for a large group)
  std::size_t last = 0;    // and of its last
  std::size_t digits = 0;  // digits in its runs
  std::size_t chars = 0;   // characters: the digits and every separator after each run, the last too
  std::size_t runs() const { return last - first + 1; }
  friend bool operator==(const NumberGroup&, const NumberGroup&) = default;
};

// The bytes that the detectors of addresses, web addresses and credentials begin from, found
// together in one pass over a text (ScanText::marks()). Offsets in increasing order.
struct Marks {
  // Each "@", and each "%40" (an "@" percent-encoded in a web address).
  std::vector<std::size_t> at_signs;
  // Each ":" and "=": the colon of "://" and those of an IPv6 address, and what follows the name
  // of an assignment.
  std::vector<std::size_t> separators;
  // Each "-", "_", "A" and "J" that a credential's fixed prefix may hold there, by the bytes beside
  // it: the "-" of "sk-", "glpat-", "xoxb-" or "-----BEGIN", the "_" of "ghp_", "github_",
  // "sk_", "rk_" or "npm_", the "A" of "AKIA", "ASIA" or "AIza", the "J" of "eyJ".
  std::vector<std::size_t> token_marks;
};

// A text as the detectors receive it, with what several of them look for found once and shared:
// a set of detectors runs over one ScanText, and none searches the text for digits again. Built
// from any text in place, so a detector is run alone on a plain string. Not for sharing between
// threads; the text must outlive it.
class ScanText {
 public:
  ScanText(std::string_view text) : text_(text) {}  // NOLINT: converts on purpose
  ScanText(const std::string& text) : text_(text) {}  // NOLINT
  ScanText(const char* text) : text_(text) {}  // NOLINT

  std::string_view text() const { return text_; }
  // digit_runs(text()), found on the first call.
  const std::vector<DigitRun>& digit_runs() const;
  // The runs of digit_runs() but those held inside a word: fewer than 13 digits with an ASCII
  // letter or "_" right before and right after them, as in "a3f9" or "v2_x". No card, phone
  // number or IP address begins in one or runs through one, and text such as hashes, keys and
  // identifiers holds many.
  const std::vector<DigitRun>& free_runs() const;
  // The rows of free_runs() (NumberGroup), in order; each free run is in exactly one.
  const std::vector<NumberGroup>& number_groups() const;
  // The free runs of the groups of number_groups() of 6 digits or more or of 4 runs or more, in
  // order: those that may hold a card, a phone number, an IPv4 address or a national number that
  // begins with a digit. Most groups of a text are a number or two alone, and the detectors of
  // numbers look at these runs alone.
  const std::vector<DigitRun>& large_runs() const;
  // Those groups, in order, their runs numbered as in large_runs().
  const std::vector<NumberGroup>& large_groups() const;
  // The runs of digit_runs() that begin at offset 2 or later with an ASCII capital letter right
  // before them, or a space with such a letter before it, in order: an IBAN, a National Insurance
  // number and a codice fiscale hold one, and few runs of a text are so placed.
  const std::vector<DigitRun>& capital_runs() const;
  // The Marks of the text, found on the first call.
  const Marks& marks() const;

  // The same object over another text, keeping the room its lists took.
  void reset(std::string_view text);
  // Gives that room back when it holds more than `runs` runs or marks of one kind.
  void release_if_over(std::size_t runs);

 private:
  // large_runs(), large_groups() and capital_runs(), what the detectors ask of every text, found
  // together in one pass on the first call of any.
  void find_runs() const;
  // digit_runs(), free_runs() and number_groups(), found together on the first call of any.
  void list_runs() const;

  std::string_view text_;
  mutable bool have_runs_ = false, have_lists_ = false;
  mutable std::vector<DigitRun> large_runs_, capital_, runs_, free_;
  mutable std::vector<NumberGroup> large_, groups_;
  mutable bool have_marks_ = false;
  mutable Marks marks_;
};

// One possible finding: a half-open byte range on character boundaries.
struct Candidate {
  Source source;
  EntityKind kind;
  std::size_t start = 0;
  std::size_t end = 0;
  std::uint8_t priority = 0;
};

// A detector never fails; it appends candidates (possibly overlapping) and never touches what
// `out` already holds. Called on a shared, unchanging detector from many threads at once.
class Detector {
 public:
  virtual ~Detector() = default;
  virtual void find(const ScanText& text, std::vector<Candidate>& out) const = 0;
  // find, answering how many bytes of `text` could not be searched: a user's pattern can run out
  // of its budget at some positions, and a value there may have been missed. 0 for the built-in
  // detectors.
  virtual std::size_t search(const ScanText& text, std::vector<Candidate>& out) const {
    find(text, out);
    return 0;
  }
  // A short name for benchmarks and logs ("email", "dictionary").
  virtual std::string_view name() const = 0;
};

// Every detector of a set over one text, in order, sharing one ScanText; how many bytes could not
// be searched, summed over the detectors.
std::size_t search_all(const std::vector<std::unique_ptr<Detector>>& detectors, std::string_view text,
                       std::vector<Candidate>& out);

// Non-overlapping candidates sorted by start: where candidates compete the longest span wins,
// then the lower priority number, then the leftmost start, then the one appended first.
// Empty candidates are dropped. O(n log n).
std::vector<Candidate> resolve(std::vector<Candidate> candidates);

// The one word character of every detector's boundaries: a letter, a number or "_", except in
// the scripts written without spaces between words (Chinese, Japanese, Korean, Thai, Lao, Khmer,
// Myanmar), whose characters stand beside a value as a space would.
bool word_char(char32_t c);
// A pattern for PCRE2 (UTF) whose "\b" is a boundary between a word character (word_char) and
// anything else, as the built-in patterns mean it. Escapes other than "\b" are kept as written;
// where a "\b" was, a named group "kelp_w" is added after the pattern's own groups.
std::string with_word_boundaries(std::string_view pattern);

// Markdown emphasis written with "_" ("_ann@example.com_", "__+1 415 555 2671__"): in each pair of
// delimiter runs on one line, an opening run after the start or a character that is neither a
// word character nor white space and before a character that is not white space, a closing run
// the other way round, the runs are to be read as spaces, so that the detectors see the value between
// them as they would between spaces. Offsets do not move. The runs to blank, as byte ranges.
std::vector<std::pair<std::size_t, std::size_t>> emphasis_runs(std::string_view text);

// Whether neither the character before `start` nor the one at `end` is a word character; the
// ends of the text count as boundaries.
bool word_bounded(std::string_view text, std::size_t start, std::size_t end);

}  // namespace kelp_engine
