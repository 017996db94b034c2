#pragma once
// The little Unicode the detectors need: decoding UTF-8 at a byte offset and the character
// classes "letter or number" (Alphabetic or a number category) and "word character".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelp_text::unicode {

inline constexpr char32_t kNone = 0xFFFFFFFF;

// The length of the well-formed multi-byte sequence at `p` (`left` bytes there), 0 when there is
// none (overlong forms, surrogates and values past U+10FFFF are ill-formed, as are lone
// continuation bytes). Inline: every body passes through it before it is scanned.
[[gnu::always_inline]] inline std::size_t utf8_sequence_len(const unsigned char* p, std::size_t left) {
  auto cont = [&](std::size_t k) { return k < left && (p[k] & 0xC0) == 0x80; };
  const unsigned char b = p[0];
  if (b < 0xC2) return 0;
  if (b < 0xE0) return cont(1) ? 2 : 0;
  if (b < 0xF0) {
    if (!cont(1) || !cont(2) || (b == 0xE0 && p[1] < 0xA0) || (b == 0xED && p[1] >= 0xA0)) return 0;
    return 3;
  }
  if (b < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3) || (b == 0xF0 && p[1] < 0x90) || (b == 0xF4 && p[1] >= 0x90)) return 0;
    return 4;
  }
  return 0;
}

// The character starting at byte `at` (kNone at the end); `len` gets its byte length.
// Invalid bytes decode as U+FFFD of length 1.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t* len = nullptr);
// The character ending just before byte `at` (kNone at the start).
char32_t decode_before(std::string_view text, std::size_t at);

bool is_alphanumeric(char32_t c);  // Alphabetic property or a number category
bool is_word(char32_t c);          // alphanumeric or "_"
bool is_white_space(char32_t c);   // White_Space property

// Whether `text` is well-formed UTF-8.
bool valid_utf8(std::string_view text);
// `text` with every ill-formed sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);
// Largest offset <= at that starts a character (or the end).
std::size_t floor_boundary(std::string_view text, std::size_t at);

// Full Unicode lower- and upper-casing of UTF-8 text.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// Trims Unicode white space at both ends.
std::string_view trim(std::string_view text);

void append_utf8(std::string& out, char32_t c);

}  // namespace kelp_text::unicode
