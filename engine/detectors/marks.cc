// ScanText::marks(): one pass over a text for the bytes that the detectors of addresses, web
// addresses, IPv6 addresses and credentials begin from, where each of them searched the whole
// text again.
#include <array>
#include <cstddef>
#include <string_view>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/detect.h"
#include "engine/detectors/scan.h"

namespace kelp_engine {

namespace {

// Sorts the byte at `i`, one of "@%:=-_AJ", into its list. A credential's mark is listed only
// where the bytes beside it allow a prefix, as most "-", "_" and "A" of a text stand in plain
// words and numbers.
inline void sort_mark(const unsigned char* p, std::size_t n, std::size_t i, Marks& m) {
  auto before = [&](std::size_t k) { return i >= k ? p[i - k] : 0; };
  auto after = [&] { return i + 1 < n ? p[i + 1] : 0; };
  switch (p[i]) {
    case ':':
    case '=':
      m.separators.push_back(i);
      return;
    case '@':
      m.at_signs.push_back(i);
      return;
    case '%':
      if (after() == '4' && i + 2 < n && p[i + 2] == '0') m.at_signs.push_back(i);
      return;
    case '-': {  // sk-, glpat-, xox?-, -----BEGIN
      const unsigned char b = before(1);
      if (b == 'k' || b == 't' || before(2) == 'x' || after() == '-') m.token_marks.push_back(i);
      return;
    }
    case '_': {  // github_, sk_ and rk_, npm_, gh?_
      const unsigned char b = before(1);
      if (b == 'b' || b == 'k' || b == 'm' || before(2) == 'h') m.token_marks.push_back(i);
      return;
    }
    case 'A': {  // AKIA, ASIA, AIza
      const unsigned char a = after();
      if (a == 'K' || a == 'S' || a == 'I') m.token_marks.push_back(i);
      return;
    }
    case 'J':  // eyJ
      if (before(1) == 'y') m.token_marks.push_back(i);
      return;
    default:
      return;
  }
}

constexpr std::string_view kMarkBytes = "@%:=-_AJ";

constexpr auto kIsMark = [] {
  std::array<bool, 256> t{};
  for (const char c : kMarkBytes) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// For the reading of 32 bytes at a time: each byte of kMarkBytes has a bit of its own, set in the
// entry of its low half-byte in one table and of its high half-byte in the other, so that a byte
// is a mark when its two entries share a bit.
struct NibbleTables {
  std::array<unsigned char, 16> low{}, high{};
};
constexpr NibbleTables kNibbles = [] {
  NibbleTables t;
  for (std::size_t k = 0; k < kMarkBytes.size(); ++k) {
    const auto b = static_cast<unsigned char>(kMarkBytes[k]);
    t.low[b & 0x0F] |= static_cast<unsigned char>(1u << k);
    t.high[b >> 4] |= static_cast<unsigned char>(1u << k);
  }
  return t;
}();

#if defined(__x86_64__)
// Bit i set for each of the 16 bytes at p that is one of kMarkBytes.
inline unsigned marks16(const unsigned char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  auto eq = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  const __m128i m = _mm_or_si128(_mm_or_si128(_mm_or_si128(eq('@'), eq('%')), _mm_or_si128(eq(':'), eq('='))),
                                 _mm_or_si128(_mm_or_si128(eq('-'), eq('_')), _mm_or_si128(eq('A'), eq('J'))));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}

// The blocks of sixteen bytes from `i` while a whole one is left; the offset after the last.
std::size_t marks_sse2(const unsigned char* p, std::size_t n, std::size_t i, Marks& out) {
  for (; i + 16 <= n; i += 16) {
    for (unsigned m = marks16(p + i); m != 0; m &= m - 1) sort_mark(p, n, i + static_cast<unsigned>(__builtin_ctz(m)), out);
  }
  return i;
}

// The same 32 bytes at a time, by the tables of half-bytes.
__attribute__((target("avx2"))) std::size_t marks_avx2(const unsigned char* p, std::size_t n, std::size_t i,
                                                       Marks& out) {
  const __m256i low_t = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kNibbles.low.data())));
  const __m256i high_t = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kNibbles.high.data())));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i zero = _mm256_setzero_si256();
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i lo = _mm256_shuffle_epi8(low_t, _mm256_and_si256(v, nibble));
    const __m256i hi = _mm256_shuffle_epi8(high_t, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
    const __m256i none = _mm256_cmpeq_epi8(_mm256_and_si256(lo, hi), zero);
    for (auto m = ~static_cast<unsigned>(_mm256_movemask_epi8(none)); m != 0; m &= m - 1) {
      sort_mark(p, n, i + static_cast<unsigned>(__builtin_ctz(m)), out);
    }
  }
  return i;
}
#endif

void find_marks(std::string_view text, Marks& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
#if defined(__x86_64__)
  if (detect::has_avx2()) i = marks_avx2(p, n, i, out);
  i = marks_sse2(p, n, i, out);
#endif
  for (; i < n; ++i) {
    if (kIsMark[p[i]]) sort_mark(p, n, i, out);
  }
}

}  // namespace

const Marks& ScanText::marks() const {
  if (!have_marks_) {
    marks_.at_signs.clear();
    marks_.separators.clear();
    marks_.token_marks.clear();
    find_marks(text_, marks_);
    have_marks_ = true;
  }
  return marks_;
}

}  // namespace kelp_engine
