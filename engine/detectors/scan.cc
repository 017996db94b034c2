#include "engine/detectors/scan.h"

#include <unicode/uchar.h>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "text/unicode.h"

namespace kelp_engine::detect {

namespace unicode = kelp_text::unicode;
using kelp_text::Regex;
using kelp_text::RegexOptions;

namespace {
bool nd(char32_t c) {
  return c != unicode::kNone && u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}
}  // namespace

bool wide::digit_at(std::string_view text, std::size_t at, std::size_t* len) {
  std::size_t l = 1;
  const char32_t c = unicode::decode_at(text, at, &l);
  if (len) *len = l;
  return nd(c);
}

bool digit_before(std::string_view text, std::size_t at) {
  if (at == 0) return false;
  const auto b = static_cast<unsigned char>(text[at - 1]);
  if (b < 0x80) return b >= '0' && b <= '9';
  return nd(unicode::decode_before(text, at));
}

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

std::uint64_t load8(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// High bit set in each byte of `w` that is an ASCII digit.
std::uint64_t ascii_digits8(std::uint64_t w) {
  const std::uint64_t low = w & ~kHigh;
  const std::uint64_t ge0 = low + 0x50 * kOnes;  // bit 7 set from "0" (0x30) up
  const std::uint64_t ge10 = low + 0x46 * kOnes;  // bit 7 set from ":" (0x3A) up
  return ge0 & ~ge10 & ~w & kHigh;
}

// Bytes at which a decimal digit may start: the ASCII digits and the lead bytes of the UTF-8
// forms of every other decimal digit. Only a few lead bytes qualify, so letters of most scripts
// are passed over without decoding.
struct DigitLeads {
  std::array<bool, 256> may{};
  DigitLeads() {
    for (int c = '0'; c <= '9'; ++c) may[c] = true;
    for (UChar32 c = 0x80; c <= 0xFFFF; ++c) {
      if (u_charType(c) != U_DECIMAL_DIGIT_NUMBER) continue;
      may[c < 0x800 ? 0xC0 | (c >> 6) : 0xE0 | (c >> 12)] = true;
    }
    for (int b = 0xF0; b <= 0xF4; ++b) may[b] = true;  // beyond the BMP: decode and look
  }
};

const DigitLeads& digit_leads() {
  static const DigitLeads t;
  return t;
}

}  // namespace

#if defined(__SSE2__)
// Bit i set for each of the 16 bytes at p that is an ASCII digit; `high` gets the bytes >= 0x80.
inline unsigned digits16(const unsigned char* p, unsigned* high) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed compares: bytes from 0x80 up count as negative and are never digits.
  const __m128i ge0 = _mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1));
  const __m128i le9 = _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1));
  if (high) *high = static_cast<unsigned>(_mm_movemask_epi8(v));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(ge0, le9)));
}
#endif

std::size_t next_digit(std::string_view text, std::size_t from) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const auto& may = digit_leads().may;
  std::size_t i = from;
#if defined(__SSE2__)
  // Sixteen bytes at a time; of the bytes outside ASCII only the few lead bytes that can begin a
  // digit are decoded.
  for (; i + 16 <= n; i += 16) {
    unsigned high = 0;
    unsigned m = digits16(p + i, &high);
    for (unsigned h = high; h != 0; h &= h - 1) {
      const unsigned j = static_cast<unsigned>(__builtin_ctz(h));
      if (may[p[i + j]]) m |= 1u << j;
    }
    for (; m != 0; m &= m - 1) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(m));
      if (p[at] < 0x80 || nd(unicode::decode_at(text, at))) return at;
    }
  }
#endif
  while (i < n) {
    // Whole words of ASCII letters and punctuation go eight bytes at a time.
    while (i + 8 <= n) {
      const std::uint64_t w = load8(p + i);
      if ((ascii_digits8(w) | (w & kHigh)) != 0) break;
      i += 8;
    }
    const std::size_t stop = std::min(n, i + 8);
    for (; i < stop; ++i) {
      const unsigned char b = p[i];
      if (!may[b]) continue;
      if (b < 0x80 || nd(unicode::decode_at(text, i))) return i;
    }
  }
  return npos;
}

std::size_t DigitCursor::next_slow(std::size_t from) {
  if (i_ > 0 && runs_[i_ - 1].end > from) {
    i_ = static_cast<std::size_t>(
        std::partition_point(runs_.begin(), runs_.end(), [&](const DigitRun& r) { return r.end <= from; }) -
        runs_.begin());
  }
  for (; i_ < runs_.size(); ++i_) {
    const DigitRun& r = runs_[i_];
    if (r.end <= from) continue;
    if (from <= r.start) return r.start;
    // Inside the run: the next character there is a digit.
    std::size_t at = from;
    while (at < r.end && (static_cast<unsigned char>(text_[at]) & 0xC0) == 0x80) ++at;
    if (at < r.end) return at;
  }
  return npos;
}

#if defined(__x86_64__)
bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

bool wide::word_before(std::string_view text, std::size_t at) { return word_char(unicode::decode_before(text, at)); }

bool wide::word_at(std::string_view text, std::size_t at) { return word_char(unicode::decode_at(text, at)); }

}  // namespace kelp_engine::detect

namespace kelp_engine {

namespace {

#if defined(__x86_64__)
// What the runs of digits are read from, for 64 bytes at a time: bit i of `digits` set where
// byte i is an ASCII digit, of `leads` where it begins a character outside ASCII.
struct BlockMasks {
  std::uint64_t digits, leads;
};

void block_masks_sse2(const unsigned char* p, std::size_t blocks, BlockMasks* out) {
  const __m128i below0 = _mm_set1_epi8('0' - 1), above9 = _mm_set1_epi8('9' + 1);
  // Signed compares: bytes from 0x80 up count as negative, so are never digits, and the lead
  // bytes (0xC0 up) are the ones above the last continuation byte (0xBF).
  const __m128i last_continuation = _mm_set1_epi8(static_cast<char>(0xBF));
  for (std::size_t b = 0; b < blocks; ++b, p += 64) {
    std::uint64_t digits = 0, leads = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const __m128i d = _mm_and_si128(_mm_cmpgt_epi8(v, below0), _mm_cmplt_epi8(v, above9));
      const __m128i l = _mm_and_si128(v, _mm_cmpgt_epi8(v, last_continuation));
      digits |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(d))) << (16 * k);
      leads |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(l))) << (16 * k);
    }
    out[b] = {digits, leads};
  }
}

__attribute__((target("avx2"))) void block_masks_avx2(const unsigned char* p, std::size_t blocks, BlockMasks* out) {
  const __m256i below0 = _mm256_set1_epi8('0' - 1), above9 = _mm256_set1_epi8('9' + 1);
  const __m256i last_continuation = _mm256_set1_epi8(static_cast<char>(0xBF));
  for (std::size_t b = 0; b < blocks; ++b, p += 64) {
    std::uint64_t digits = 0, leads = 0;
    for (int k = 0; k < 2; ++k) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
      const __m256i d = _mm256_and_si256(_mm256_cmpgt_epi8(v, below0), _mm256_cmpgt_epi8(above9, v));
      const __m256i l = _mm256_and_si256(v, _mm256_cmpgt_epi8(v, last_continuation));
      digits |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(d))) << (32 * k);
      leads |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(l))) << (32 * k);
    }
    out[b] = {digits, leads};
  }
}
#endif

// Gives each run of digits of `text` to `sink`, in order, as soon as it is known whole.
template <class Sink>
void for_each_digit_run(std::string_view text, Sink&& sink) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const auto& may = detect::digit_leads().may;
  DigitRun run;
  bool open = false;  // `run` goes on at the byte looked at next
  // Adds `len` bytes holding `digits` digits at `at` to the open run, or opens one there.
  auto take = [&](std::size_t at, std::size_t len, std::size_t digits) {
    if (!open) run = DigitRun{at, at, 0};
    run.end = at + len;
    run.digits += digits;
    open = true;
  };
  auto close = [&] {
    if (open) sink(run);
    open = false;
  };
  // One character, or one byte of one that is no digit; the offset after it.
  auto step = [&](std::size_t i) {
    const unsigned char b = p[i];
    if (b >= '0' && b <= '9') {
      take(i, 1, 1);
      return i + 1;
    }
    std::size_t len = 1;
    if (may[b] && b >= 0x80 && detect::wide::digit_at(text, i, &len)) {
      take(i, len, 1);
      return i + len;
    }
    close();
    return i + 1;
  };
  std::size_t i = 0;
#if defined(__x86_64__)
  // Blocks of 64 bytes, their masks found a batch at a time: where no byte can begin a digit
  // outside ASCII (accented letters, Greek, Chinese...), the runs are read off the mask of ASCII
  // digits; elsewhere, and after a character that ran over the block's end, character by character.
  // The text's last bytes, fewer than 64, are read as a block padded with spaces, unless they are
  // fewer than 16.
  constexpr std::size_t kBatch = 64;
  BlockMasks masks[kBatch];
  alignas(32) unsigned char padded[64];
  while (n - i >= 16) {
    std::size_t blocks = std::min(kBatch, (n - i) / 64);
    const unsigned char* from = p + i;
    if (blocks == 0) {
      std::memcpy(padded, p + i, n - i);
      std::memset(padded + (n - i), ' ', 64 - (n - i));
      from = padded;
      blocks = 1;
    }
    if (detect::has_avx2()) {
      block_masks_avx2(from, blocks, masks);
    } else {
      block_masks_sse2(from, blocks, masks);
    }
    const std::size_t first = i;
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::size_t block = first + 64 * b;
      const std::size_t limit = std::min(block + 64, n);
      bool wide = i != block;
      for (std::uint64_t h = masks[b].leads; h != 0 && !wide; h &= h - 1) {
        wide = may[p[block + static_cast<unsigned>(__builtin_ctzll(h))]];
      }
      if (wide) {
        while (i < limit) i = step(i);
        continue;
      }
      std::uint64_t m = masks[b].digits;
      // Digits from bit `at` on, as many as there are in a row.
      auto row = [&](unsigned at) {
        const std::uint64_t rest = ~(m >> at);
        return rest == 0 ? 64 - at : static_cast<unsigned>(__builtin_ctzll(rest));
      };
      i = limit;
      if (open) {
        if ((m & 1) != 0) {
          const unsigned len = row(0);
          run.end = block + len;
          run.digits += len;
          if (len == 64) continue;
          m &= m + 1;  // without the digits from bit 0
        }
        sink(run);
        open = false;
      }
      // The runs inside the block are written whole; one that reaches its end stays open.
      while (m != 0) {
        const auto at = static_cast<unsigned>(__builtin_ctzll(m));
        const unsigned len = row(at);
        if (at + len == 64) {
          run = DigitRun{block + at, block + 64, len};
          open = true;
          break;
        }
        sink(DigitRun{block + at, block + at + len, len});
        m &= m + (m & (~m + 1));  // without its lowest row of digits
      }
    }
  }
#endif
  while (i < n) i = step(i);
  close();
}

// Whether a group is one of ScanText::large_groups().
bool large(const NumberGroup& g) { return g.digits >= 6 || g.runs() >= 4; }

}  // namespace

std::vector<DigitRun> digit_runs(std::string_view text) {
  std::vector<DigitRun> runs;
  for_each_digit_run(text, [&](const DigitRun& r) { runs.push_back(r); });
  return runs;
}

namespace {

// What a byte beside a run is to the lists, as bits: a letter or "_", that may hold a run inside a
// word; an ASCII separator of a written number; the first byte of a no-break space; a capital
// letter; a space.
constexpr unsigned char kWord = 1, kSeparator = 2, kWideSpace = 4, kCapital = 8, kSpace = 16;
constexpr auto kClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kWord;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kWord | kCapital;
  t['_'] = kWord;
  for (const unsigned char c : std::string_view(" ()-./")) t[c] = kSeparator;
  t[' '] |= kSpace;
  t[0xC2] = t[0xE2] = kWideSpace;
  return t;
}();

// The classes of the bytes right before and right after a run, and whether it is held inside a word.
inline unsigned char class_before(const unsigned char* p, const DigitRun& r) {
  return r.start > 0 ? kClass[p[r.start - 1]] : 0;
}
inline unsigned char class_after(const unsigned char* p, std::size_t size, const DigitRun& r) {
  return r.end < size ? kClass[p[r.end]] : 0;
}
inline bool held(unsigned char before, unsigned char after, const DigitRun& r) {
  return (after & before & kWord) != 0 && r.digits < 13;
}

// The characters of the separators from `at` on that may stand between the runs of a group; the
// offset after them goes to *end.
inline std::size_t separators_at(std::string_view text, std::size_t at, unsigned char c, std::size_t* end) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t count = 0;
  for (; (c & (kSeparator | kWideSpace)) != 0; c = at < text.size() ? kClass[p[at]] : 0) {
    const std::size_t n = (c & kSeparator) != 0 ? 1 : detect::no_break_space_at(text, at);
    if (n == 0) break;
    at += n;
    ++count;
  }
  *end = at;
  return count;
}

}  // namespace

// Flattened: the appends to the lists are otherwise left as calls in a function this large. No
// list of all runs, free runs or groups is made: each run is sorted as the scan finds it, and the
// runs of a group are kept only if the group turns out large.
__attribute__((flatten)) void ScanText::find_runs() const {
  large_runs_.clear();
  large_.clear();
  capital_.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t size = text_.size();
  // Where the next free run must begin to join the group: after the separators that follow the
  // last free run, when there are any.
  std::size_t join_at = detect::npos;
  NumberGroup group;  // the group being added to, its runs the last of large_runs_
  bool open = false;
  auto close = [&] {
    if (!open) return;
    if (large(group)) {
      large_.push_back(group);
    } else {
      large_runs_.resize(group.first);
    }
  };
  for_each_digit_run(text_, [&](const DigitRun& r) {
    const unsigned char before = class_before(p, r);
    // A capital letter right before the run, or a space with one before it, from offset 2 on.
    if (r.start >= 2 &&
        ((before & kCapital) != 0 || ((before & kSpace) != 0 && (kClass[p[r.start - 2]] & kCapital) != 0))) {
      capital_.push_back(r);
    }
    const unsigned char after = class_after(p, size, r);
    if (held(before, after, r)) return;
    std::size_t at = 0;
    const std::size_t separators = separators_at(text_, r.end, after, &at);
    if (r.start != join_at) {
      close();  // which may drop the runs of the group before
      // A group of this run alone, too small to be large, is known as soon as no run can follow it
      // (most numbers of a text stand alone), and is passed over without being written down.
      if (r.digits < 6 && (separators == 0 || !detect::digit_at(text_, at))) {
        open = false;
        join_at = detect::npos;
        return;
      }
      group = NumberGroup{large_runs_.size(), 0, 0, 0};
      open = true;
    }
    group.last = large_runs_.size();
    large_runs_.push_back(r);
    group.digits += r.digits;
    group.chars += r.digits + separators;
    join_at = separators == 0 ? detect::npos : at;
  });
  close();
  have_runs_ = true;
}

void ScanText::list_runs() const {
  runs_.clear();
  free_.clear();
  groups_.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t size = text_.size();
  for_each_digit_run(text_, [&](const DigitRun& r) { runs_.push_back(r); });
  std::size_t join_at = detect::npos;
  for (const DigitRun& r : runs_) {
    const unsigned char after = class_after(p, size, r);
    if (held(class_before(p, r), after, r)) continue;
    std::size_t at = 0;
    const std::size_t separators = separators_at(text_, r.end, after, &at);
    const std::size_t index = free_.size();
    free_.push_back(r);
    if (r.start != join_at) groups_.push_back(NumberGroup{index, index, 0, 0});
    NumberGroup& g = groups_.back();
    g.last = index;
    g.digits += r.digits;
    g.chars += r.digits + separators;
    join_at = separators == 0 ? detect::npos : at;
  }
  have_lists_ = true;
}

const std::vector<DigitRun>& ScanText::digit_runs() const {
  if (!have_lists_) list_runs();
  return runs_;
}

const std::vector<DigitRun>& ScanText::free_runs() const {
  if (!have_lists_) list_runs();
  return free_;
}

const std::vector<NumberGroup>& ScanText::number_groups() const {
  if (!have_lists_) list_runs();
  return groups_;
}

const std::vector<DigitRun>& ScanText::large_runs() const {
  if (!have_runs_) find_runs();
  return large_runs_;
}

const std::vector<NumberGroup>& ScanText::large_groups() const {
  if (!have_runs_) find_runs();
  return large_;
}

const std::vector<DigitRun>& ScanText::capital_runs() const {
  if (!have_runs_) find_runs();
  return capital_;
}

void ScanText::reset(std::string_view text) {
  text_ = text;
  have_runs_ = false;
  have_lists_ = false;
  have_marks_ = false;
}

void ScanText::release_if_over(std::size_t runs) {
  if (large_runs_.capacity() > runs || capital_.capacity() > runs) {
    large_runs_ = {};
    large_ = {};
    capital_ = {};
    have_runs_ = false;
  }
  if (runs_.capacity() > runs) {
    runs_ = {};
    free_ = {};
    groups_ = {};
    have_lists_ = false;
  }
  for (std::vector<std::size_t>* v : {&marks_.at_signs, &marks_.separators, &marks_.token_marks}) {
    if (v->capacity() > runs) {
      *v = {};
      have_marks_ = false;
    }
  }
}


}  // namespace kelp_engine

namespace kelp_engine::detect {

Regex builtin_pattern(std::string_view pattern, bool caseless) {
  RegexOptions o;
  o.caseless = caseless;
  // Every built-in pattern is tried anchored at a place a cheap scan chose. The start-up checks
  // of the regular-expression library would instead look far ahead for a literal the pattern
  // needs (the "." of an IPv4 address, say) on every try, a cost that grows with the text.
  // "\\b" is the detectors' own boundary (word_char), not the library's.
  auto r = Regex::compile("(*NO_START_OPT)" + with_word_boundaries(pattern), o);
  if (!r) {
    std::fprintf(stderr, "built-in pattern does not compile: %s\n", r.error().c_str());
    std::abort();
  }
  return std::move(*r);
}

}  // namespace kelp_engine::detect
