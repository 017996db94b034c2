#include "text/quote.h"

#include <cstdio>

#include "text/escape.h"

namespace kelp_text {
namespace {

std::string enclosed(std::string_view text, char mark) {
  std::string_view shown = text;
  const bool cut = shown.size() > kQuoteLimit;
  if (cut) {
    std::size_t end = kQuoteLimit;
    while (end > 0 && (static_cast<unsigned char>(shown[end]) & 0xC0) == 0x80) --end;  // not inside a character
    shown = shown.substr(0, end);
  }
  std::string out;
  out.reserve(shown.size() + 8);
  if (mark) out.push_back(mark);
  for (const char ch : shown) {
    const auto c = static_cast<unsigned char>(ch);
    if (mark != '"' && (c == '"' || (mark && ch == mark))) {
      if (ch == mark) out += '\\';
      out.push_back(ch);
    } else if (append_short_escape(c, out)) {
      continue;
    } else if (c == '\0') {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else {
      out.push_back(ch);
    }
  }
  if (cut) out += "…";
  if (mark) out.push_back(mark);
  return out;
}

}  // namespace

std::string quoted(std::string_view text) { return enclosed(text, '"'); }

std::string ticked(std::string_view text) { return enclosed(text, '`'); }

std::string escaped(std::string_view text) { return enclosed(text, '\0'); }

}  // namespace kelp_text
