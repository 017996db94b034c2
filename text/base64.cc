#include "text/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kelp_text::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kBad = 0xFF;

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> v{};
  for (auto& x : v) x = kBad;
  for (std::uint8_t i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = i;
  return v;
}
constexpr std::array<std::uint8_t, 256> kValues = make_values();

// The value of a character already shifted to its place in a quad (position 0 to 3), so one quad
// decodes with four lookups and three ORs; a character outside the alphabet sets kBadBit.
constexpr std::uint32_t kBadBit = 1u << 24;
constexpr std::array<std::array<std::uint32_t, 256>, 4> make_shifted() {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (std::size_t pos = 0; pos < 4; ++pos)
    for (std::size_t c = 0; c < 256; ++c)
      t[pos][c] = kValues[c] == kBad ? kBadBit : std::uint32_t{kValues[c]} << (18 - 6 * pos);
  return t;
}
constexpr auto kShifted = make_shifted();

// The two characters of every 12-bit value, as one little-endian 16-bit word: one lookup writes
// half of a quad, so encoding takes two lookups per three bytes instead of four.
constexpr std::array<std::uint16_t, 4096> make_pairs() {
  std::array<std::uint16_t, 4096> t{};
  for (std::size_t v = 0; v < 4096; ++v)
    t[v] = static_cast<std::uint16_t>(static_cast<unsigned char>(kAlphabet[v >> 6]) |
                                      static_cast<unsigned char>(kAlphabet[v & 63]) << 8);
  return t;
}
constexpr auto kPairs = make_pairs();

// Loads and stores through memcpy: the compiler makes them single moves, whatever the alignment.
std::uint64_t load_be64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
void store16(char* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
void store32(char* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
void store64(char* p, std::uint64_t v) { std::memcpy(p, &v, 8); }

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KELP_BASE64_AVX2 1
// Decodes whole blocks of 32 characters into 24 bytes each with AVX2, following Muła and
// Lemire's method (each character classified by its two nibbles through byte shuffles, shifted
// to its value, four six-bit values packed into three bytes by multiply-adds). Stops before the
// first block holding a character outside the alphabet, and wherever fewer than 32 bytes of
// room are left (each store writes 32); the scalar code goes on from there and names the
// character. Gives the characters taken.
__attribute__((target("avx2"))) std::size_t decode_blocks_avx2(const unsigned char* in, std::size_t chars, char* out,
                                                               std::size_t room) {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                            -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8(0x2F);
  const __m256i pack_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i pack_quads = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                                         9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  std::size_t taken = 0, written = 0;
  while (taken + 32 <= chars && written + 32 <= room) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + taken));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(text, 4), nibble);
    const __m256i lo = _mm256_and_si256(text, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(lut_lo, lo), _mm256_shuffle_epi8(lut_hi, hi))) break;
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(_mm256_cmpeq_epi8(text, slash), hi));
    const __m256i values = _mm256_add_epi8(text, roll);
    const __m256i packed = _mm256_madd_epi16(_mm256_maddubs_epi16(values, pack_pairs), pack_quads);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(packed, order), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + written), bytes);
    taken += 32;
    written += 24;
  }
  return taken;
}

// Encodes 24 bytes into 32 characters at a time with AVX2 (Muła and Lemire's method: each
// three bytes spread over four lanes of a 32-bit word, the six-bit fields moved into place by
// multiplies, then shifted into the alphabet by a lookup on their range), for as long as 28
// bytes can be read; gives the bytes taken. Each load starts four bytes before the block so
// both 128-bit halves find their 12 bytes in place; the first, having none there, is masked.
__attribute__((target("avx2"))) std::size_t encode_blocks_avx2(const unsigned char* in, std::size_t size,
                                                               char* out) {
  if (size < 28) return 0;
  const __m256i spread = _mm256_setr_epi8(5, 4, 6, 5, 8, 7, 9, 8, 11, 10, 12, 11, 14, 13, 15, 14, 1, 0, 2, 1, 4, 3,
                                          5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i lut = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                                       -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  const __m256i fields_ac = _mm256_set1_epi32(0x0fc0fc00);
  const __m256i shift_ac = _mm256_set1_epi32(0x04000040);
  const __m256i fields_bd = _mm256_set1_epi32(0x003f03f0);
  const __m256i shift_bd = _mm256_set1_epi32(0x01000010);
  const __m256i fifty_one = _mm256_set1_epi8(51);
  const __m256i twenty_five = _mm256_set1_epi8(25);
  __m256i bytes = _mm256_maskload_epi32(reinterpret_cast<const int*>(in) - 1,
                                        _mm256_setr_epi32(0, -1, -1, -1, -1, -1, -1, -1));
  std::size_t taken = 0;
  for (;;) {
    const __m256i words = _mm256_shuffle_epi8(bytes, spread);
    const __m256i values = _mm256_or_si256(_mm256_mulhi_epu16(_mm256_and_si256(words, fields_ac), shift_ac),
                                           _mm256_mullo_epi16(_mm256_and_si256(words, fields_bd), shift_bd));
    __m256i range = _mm256_subs_epu8(values, fifty_one);
    range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(values, twenty_five));
    const __m256i text = _mm256_add_epi8(values, _mm256_shuffle_epi8(lut, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), text);
    taken += 24;
    out += 32;
    if (taken + 28 > size) break;
    bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + taken - 4));
  }
  return taken;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

kelp::unexpected<std::string> refuse(std::string_view what, std::size_t at) {
  return kelp::unexpected(std::string("not base64: ") + std::string(what) + " at byte " + std::to_string(at));
}

}  // namespace

void encode(std::string_view bytes, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* o = out.data() + start;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
#ifdef KELP_BASE64_AVX2
  if (has_avx2()) {
    i = encode_blocks_avx2(in, bytes.size(), o);
    o += i / 3 * 4;
  }
#endif
  // Six bytes at a time from an eight-byte load (so two bytes past them must exist), written as
  // eight characters at once.
  for (; i + 8 <= bytes.size(); i += 6) {
    const std::uint64_t v = load_be64(in + i);
    const std::uint64_t quads = std::uint64_t{kPairs[v >> 52]} | std::uint64_t{kPairs[(v >> 40) & 0xFFF]} << 16 |
                                std::uint64_t{kPairs[(v >> 28) & 0xFFF]} << 32 |
                                std::uint64_t{kPairs[(v >> 16) & 0xFFF]} << 48;
    store64(o, __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? quads : __builtin_bswap64(quads));
    o += 8;
  }
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    const std::uint16_t hi = kPairs[n >> 12], lo = kPairs[n & 0xFFF];
    store16(o, __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? hi : __builtin_bswap16(hi));
    store16(o + 2, __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? lo : __builtin_bswap16(lo));
    o += 4;
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t n = std::uint32_t{in[i]} << 16 | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    *o++ = kAlphabet[n >> 18];
    *o++ = kAlphabet[(n >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    *o++ = '=';
  }
}

std::string encode(std::string_view bytes) {
  std::string out;
  encode(bytes, out);
  return out;
}

kelp::expected<std::string, std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return refuse("the length is not a multiple of 4", text.size());
  std::string out;
  if (text.empty()) return out;
  // The last quad may hold one or two "=" at its end; every other character must be in the alphabet.
  std::size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t body = text.size() - pad;
  out.resize(text.size() / 4 * 3 - pad);
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
#ifdef KELP_BASE64_AVX2
  if (has_avx2()) {
    i = decode_blocks_avx2(in, body, o, out.size());
    o += i / 4 * 3;
  }
#endif
  // The bad bits of a whole run of quads are gathered and checked once per run: a body sent
  // through the browser records is megabytes long, and this loop is most of reading it.
  constexpr std::size_t kRun = 64;
  for (; i + 4 <= body;) {
    const std::size_t end = std::min(body - (body - i) % 4, i + 4 * kRun);
    std::uint32_t bad = 0;
    // Each quad's three bytes go out in one four-byte store whose last byte the next quad
    // overwrites; the run's last quad, which may end the output, is written byte by byte.
    std::size_t k = i;
    for (; k + 4 < end; k += 4) {
      const std::uint32_t n =
          kShifted[0][in[k]] | kShifted[1][in[k + 1]] | kShifted[2][in[k + 2]] | kShifted[3][in[k + 3]];
      bad |= n;
      store32(o, __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? __builtin_bswap32(n << 8) : n << 8);
      o += 3;
    }
    {
      const std::uint32_t n =
          kShifted[0][in[k]] | kShifted[1][in[k + 1]] | kShifted[2][in[k + 2]] | kShifted[3][in[k + 3]];
      bad |= n;
      o[0] = static_cast<char>(n >> 16);
      o[1] = static_cast<char>(n >> 8);
      o[2] = static_cast<char>(n);
      o += 3;
    }
    if (bad & kBadBit) {
      for (std::size_t k = i;; ++k)
        if (kValues[in[k]] == kBad) return refuse("a character outside the alphabet", k);
    }
    i = end;
  }
  if (pad == 0) return out;
  std::uint32_t n = 0;
  for (std::size_t k = i; k < body; ++k) {
    const std::uint8_t v = kValues[in[k]];
    if (v == kBad) return refuse("a character outside the alphabet", k);
    n = n << 6 | v;
  }
  // Two characters carry one byte and four spare bits, three carry two bytes and two spare bits.
  if (pad == 2) {
    if (n & 0xF) return refuse("bits left over", body - 1);
    *o++ = static_cast<char>(n >> 4);
  } else {
    if (n & 0x3) return refuse("bits left over", body - 1);
    *o++ = static_cast<char>(n >> 10);
    *o++ = static_cast<char>(n >> 2);
  }
  return out;
}

}  // namespace kelp_text::base64
