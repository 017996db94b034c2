#include "intercept/tool_text.h"

#include "text/unicode.h"

namespace kelp_intercept {

std::string trimmed(std::string_view text) {
  const std::string clean = kelp_text::unicode::sanitize_utf8(text);
  return std::string(kelp_text::unicode::trim(clean));
}

std::string first_line(std::string_view text) { return trimmed(text.substr(0, text.find('\n'))); }

std::string line_with(std::string_view text, std::string_view word) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (line.find(word) != std::string_view::npos) return trimmed(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

std::string tool_error(std::string_view program, std::string_view err) {
  std::string text = trimmed(err);
  if (text.empty()) text = std::string(program) + " failed";
  return text;
}

}  // namespace kelp_intercept
