#include "text/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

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
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    *o++ = kAlphabet[n >> 18];
    *o++ = kAlphabet[(n >> 12) & 63];
    *o++ = kAlphabet[(n >> 6) & 63];
    *o++ = kAlphabet[n & 63];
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
  // The bad bits of a whole run of quads are gathered and checked once per run: a body sent
  // through the browser records is megabytes long, and this loop is most of reading it.
  constexpr std::size_t kRun = 64;
  for (; i + 4 <= body;) {
    const std::size_t end = std::min(body - (body - i) % 4, i + 4 * kRun);
    std::uint32_t bad = 0;
    for (std::size_t k = i; k < end; k += 4) {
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
