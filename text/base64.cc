#include "text/base64.h"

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
  for (; i + 4 <= body; i += 4) {
    const std::uint8_t a = kValues[in[i]], b = kValues[in[i + 1]], c = kValues[in[i + 2]], d = kValues[in[i + 3]];
    if ((a | b | c | d) & 0xC0) {
      for (std::size_t k = i;; ++k)
        if (kValues[in[k]] == kBad) return refuse("a character outside the alphabet", k);
    }
    const std::uint32_t n = std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | d;
    *o++ = static_cast<char>(n >> 16);
    *o++ = static_cast<char>(n >> 8);
    *o++ = static_cast<char>(n);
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
