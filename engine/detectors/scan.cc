#include "engine/detectors/scan.h"

#include <unicode/uchar.h>

#include <cstdio>
#include <cstdlib>

#include "engine/unicode.h"

namespace kelp_engine::detect {

namespace {
bool nd(char32_t c) {
  return c != unicode::kNone && u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}
}  // namespace

bool digit_at(std::string_view text, std::size_t at, std::size_t* len) {
  if (at >= text.size()) return false;
  const auto b = static_cast<unsigned char>(text[at]);
  if (b < 0x80) {
    if (len) *len = 1;
    return b >= '0' && b <= '9';
  }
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

std::size_t next_ascii_digit(std::string_view text, std::size_t from) {
  const char* p = text.data();
  for (std::size_t i = from; i < text.size(); ++i) {
    if (static_cast<unsigned char>(p[i] - '0') < 10) return i;
  }
  return npos;
}

std::size_t next_digit(std::string_view text, std::size_t from) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = from; i < n; ++i) {
    const unsigned char b = p[i];
    if (static_cast<unsigned char>(b - '0') < 10) return i;
    // Every decimal digit outside ASCII is at least U+0660, so a 2-, 3- or 4-byte sequence; only
    // its lead byte is worth decoding.
    if (b >= 0xC2 && nd(unicode::decode_at(text, i))) return i;
  }
  return npos;
}

bool word_before(std::string_view text, std::size_t at) {
  if (at == 0) return false;
  const auto b = static_cast<unsigned char>(text[at - 1]);
  if (b < 0x80) return ascii_alnum(static_cast<char>(b)) || b == '_';
  return unicode::is_word(unicode::decode_before(text, at));
}

bool word_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  const auto b = static_cast<unsigned char>(text[at]);
  if (b < 0x80) return ascii_alnum(static_cast<char>(b)) || b == '_';
  return unicode::is_word(unicode::decode_at(text, at));
}

bool alnum_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  const auto b = static_cast<unsigned char>(text[at]);
  if (b < 0x80) return ascii_alnum(static_cast<char>(b));
  return unicode::is_alphanumeric(unicode::decode_at(text, at));
}

bool alnum_before(std::string_view text, std::size_t at) {
  if (at == 0) return false;
  const auto b = static_cast<unsigned char>(text[at - 1]);
  if (b < 0x80) return ascii_alnum(static_cast<char>(b));
  return unicode::is_alphanumeric(unicode::decode_before(text, at));
}

Regex builtin_pattern(std::string_view pattern, bool caseless) {
  RegexOptions o;
  o.caseless = caseless;
  auto r = Regex::compile(pattern, o);
  if (!r) {
    std::fprintf(stderr, "built-in pattern does not compile: %s\n", r.error().c_str());
    std::abort();
  }
  return std::move(*r);
}

}  // namespace kelp_engine::detect
