#include "docs/layout_text.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "text/unicode.h"

namespace kelp_docs::layout {

namespace unicode = kelp_text::unicode;

char32_t next_char(std::string_view s, std::size_t& i) {
  std::size_t len = 0;
  const char32_t c = unicode::decode_at(s, i, &len);
  i += len;
  return c;
}

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr char32_t kBullets[] = {0x2A,   0x2D,   0xB7,   0x2013, 0x2022, 0x2023, 0x25A0,
                                 0x25A1, 0x25AA, 0x25BA, 0x25CB, 0x25CF, 0x25E6, 0x27A2};

}  // namespace

bool is_lower(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return c >= 0xAA && c <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  unicode::append_utf8(out, c);
}

std::optional<char32_t> first_char(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t i = 0;
  return next_char(text, i);
}

std::optional<char32_t> last_char(std::string_view text, std::size_t* len) {
  if (text.empty()) return std::nullopt;
  if (len) *len = text.size() - unicode::floor_boundary(text, text.size() - 1);
  return unicode::decode_before(text, text.size());
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) next_char(text, i);
  return n;
}

std::size_t ink_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) n += !is_space(next_char(text, i));
  return n;
}

template <class Pred>
std::string_view trim_if(std::string_view text, Pred pred) {
  while (!text.empty()) {
    std::size_t i = 0;
    if (!pred(next_char(text, i))) break;
    text.remove_prefix(i);
  }
  std::size_t len = 0;
  while (!text.empty() && pred(*last_char(text, &len))) text.remove_suffix(len);
  return text;
}

std::string_view trim_space(std::string_view text) { return trim_if(text, is_space); }

bool is_page_number(std::string_view text) {
  // White space, then hyphens, en dashes and white space, from both ends.
  text = trim_if(text, [](char32_t c) { return c == '-' || c == 0x2013 || is_space(c); });
  std::string lowered(text);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string_view rest(lowered);
  if (rest.starts_with("page")) rest = trim_space(rest.substr(4));

  std::size_t at = rest.find(" of ");
  if (!all_digits(rest.substr(0, at))) return false;
  while (at != std::string_view::npos) {
    rest.remove_prefix(at + 4);
    at = rest.find(" of ");
    if (!all_digits(trim_space(rest.substr(0, at)))) return false;
  }
  return true;
}

bool starts_numbered(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 3 || digits + 2 > text.size()) return false;
  return (text[digits] == ')' || text[digits] == '.') && text[digits + 1] == ' ';
}

std::optional<std::string_view> list_item(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t i = 0;
  const char32_t bullet = next_char(text, i);
  if (std::find(std::begin(kBullets), std::end(kBullets), bullet) == std::end(kBullets)) return std::nullopt;
  if (i >= text.size() || (text[i] != ' ' && text[i] != '\t')) return std::nullopt;
  std::string_view rest = text.substr(i);
  while (!rest.empty()) {
    std::size_t k = 0;
    if (!is_space(next_char(rest, k))) break;
    rest.remove_prefix(k);
  }
  return rest;
}

std::string shape(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= '0' && c <= '9') c = '#';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace kelp_docs::layout
