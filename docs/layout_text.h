#pragma once
// The text tests of the page layout: characters, page numbers, bullets and numbered items, and the
// comparison key of a running header or footer.
#include <optional>
#include <string>
#include <string_view>

namespace kelp_docs::layout {

// Unicode White_Space.
inline bool is_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}
// ASCII a-z, or from U+00AA upwards the Unicode Lowercase property.
bool is_lower(char32_t c);
inline bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

// The character at byte `i` of UTF-8 text, advancing `i` past it; a broken sequence gives U+FFFD
// for one byte.
char32_t next_char(std::string_view text, std::size_t& i);
// Characters of UTF-8 text that are not white space.
std::size_t ink_count(std::string_view text);
// Appends `c` as UTF-8; a value that is not a Unicode scalar becomes U+FFFD.
void append_utf8(std::string& out, char32_t c);
// The first and the last character of UTF-8 text (U+FFFD for a broken sequence), none when empty.
std::optional<char32_t> first_char(std::string_view text);
// `len` gets the byte length of the last character.
std::optional<char32_t> last_char(std::string_view text, std::size_t* len = nullptr);
// Unicode scalar values in UTF-8 text.
std::size_t char_count(std::string_view text);
std::string_view trim_space(std::string_view text);

// "7", "- 7 -", "Page 7", "page 7 of 12" and "7 of 12" are page numbers; "Page vii", "7/12",
// "page" and "7 of" are not.
bool is_page_number(std::string_view text);
// One to three digits, then ")" or ".", then a space: "1. Intro", "12) x".
bool starts_numbered(std::string_view text);
// For a text that begins with a bullet followed by a space or a tab: the rest after the bullet
// without its leading white space (possibly empty).
std::optional<std::string_view> list_item(std::string_view text);
// Digits become "#" and ASCII capitals lower case, so "Page 3 of 10" and "page 4 of 10" agree.
std::string shape(std::string_view text);

}  // namespace kelp_docs::layout
