#include "text/unicode.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <bit>
#include <cstring>

namespace kelp_text::unicode {

namespace {

[[gnu::always_inline]] inline std::size_t sequence_len(std::string_view text, std::size_t i) {
  return utf8_sequence_len(reinterpret_cast<const unsigned char*>(text.data()) + i, text.size() - i);
}

// Length of the well-formed sequence at `at` with its character in `out`, or 0 when it is
// ill-formed.
std::size_t valid_len(std::string_view s, std::size_t at, char32_t* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
  if (p[0] < 0x80) {
    *out = p[0];
    return 1;
  }
  const std::size_t n = sequence_len(s, at);
  switch (n) {
    case 2: *out = ((p[0] & 0x1F) << 6) | (p[1] & 0x3F); break;
    case 3: *out = ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F); break;
    case 4: *out = ((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F); break;
    default: break;
  }
  return n;
}

}  // namespace

char32_t decode_at(std::string_view text, std::size_t at, std::size_t* len) {
  if (at >= text.size()) {
    if (len) *len = 0;
    return kNone;
  }
  char32_t c = 0;
  std::size_t n = valid_len(text, at, &c);
  if (n == 0) {
    if (len) *len = 1;
    return 0xFFFD;
  }
  if (len) *len = n;
  return c;
}

char32_t decode_before(std::string_view text, std::size_t at) {
  if (at == 0 || at > text.size()) return kNone;
  std::size_t start = at - 1;
  int steps = 0;
  while (start > 0 && steps < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
    ++steps;
  }
  std::size_t len = 0;
  char32_t c = decode_at(text, start, &len);
  if (start + len != at) return 0xFFFD;
  return c;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  if (c == kNone) return false;
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const int8_t t = u_charType(u);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_word(char32_t c) { return c == '_' || is_alphanumeric(c); }

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  if (c == kNone) return false;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool valid_utf8(std::string_view text) {
  // Every body passes through here before it is scanned, and most of any body is ASCII: runs of
  // it are skipped sixteen bytes a step, and the ASCII before a byte with its high bit set is
  // skipped at once, found from the word's high bits.
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const char* const p = text.data();
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    for (; i + 16 <= size; i += 16) {
      std::uint64_t a;
      std::uint64_t b;
      std::memcpy(&a, p + i, 8);
      std::memcpy(&b, p + i + 8, 8);
      if (((a | b) & kHigh) != 0) break;
    }
    if (i + 8 <= size) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      const std::uint64_t high = w & kHigh;
      if (high == 0) {
        i += 8;
        continue;
      }
      // The first byte in memory is the word's lowest on a little-endian machine.
      i += static_cast<std::size_t>(std::endian::native == std::endian::little ? std::countr_zero(high)
                                                                                : std::countl_zero(high)) /
           8;
    } else if (i == size) {
      break;
    } else if (static_cast<unsigned char>(p[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = sequence_len(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    const std::size_t n = valid_len(text, i, &c);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::size_t floor_boundary(std::string_view text, std::size_t at) {
  if (at >= text.size()) return text.size();
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

namespace {
std::string icu_case(std::string_view text, bool upper) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (upper) s.toUpper(icu::Locale::getRoot()); else s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}
}  // namespace

std::string to_lower(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  return icu_case(text, false);
}

std::string to_upper(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out) if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
  }
  return icu_case(text, true);
}

std::string_view trim(std::string_view text) {
  std::size_t b = 0;
  while (b < text.size()) {
    std::size_t n;
    char32_t c = decode_at(text, b, &n);
    if (!is_white_space(c)) break;
    b += n;
  }
  std::size_t e = text.size();
  while (e > b) {
    char32_t c = decode_before(text, e);
    if (!is_white_space(c)) break;
    e = floor_boundary(text, e - 1);
  }
  return text.substr(b, e - b);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace kelp_text::unicode
