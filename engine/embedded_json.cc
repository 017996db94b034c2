#include "engine/embedded_json.h"

#include <boost/json/value.hpp>
#include <algorithm>
#include <cstring>

#include "text/json.h"

namespace kelp_engine {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whether the bracket at `at` opens an object or array that holds strings first.
bool opens_json(std::string_view text, std::size_t at) {
  const char open = text[at];
  std::size_t i = at + 1;
  while (i < text.size() && blank(text[i])) ++i;
  if (i == text.size()) return false;
  const char c = text[i];
  return open == '{' ? c == '"' : (c == '"' || c == '{' || c == '[');
}

// Where the brackets opened at `at` close again, strings skipped; npos when they never do or the
// budget of bytes to look at runs out (it is spent as bytes are looked at).
std::size_t closing(std::string_view text, std::size_t at, std::size_t& budget) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = at; i < text.size(); ++i) {
    if (budget == 0) return std::string_view::npos;
    --budget;
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> embedded_json(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t budget = 4 * text.size() + 4096;
  // The next "{" and "[" at or after `at`, each found by memchr and kept until passed.
  std::size_t brace = 0, bracket = 0;
  auto next = [&](char c, std::size_t& cached, std::size_t at) {
    if (cached != std::string_view::npos && cached < at) {
      const void* hit = std::memchr(text.data() + at, c, text.size() - at);
      cached = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
    }
    return cached;
  };
  brace = text.find('{');
  bracket = text.find('[');
  std::size_t at = 0;
  while (at < text.size() && budget > 0) {
    const std::size_t open = std::min(next('{', brace, at), next('[', bracket, at));
    if (open == std::string_view::npos) break;
    at = open + 1;
    if (!opens_json(text, open)) continue;
    const std::size_t end = closing(text, open, budget);
    if (end == std::string_view::npos) continue;
    auto doc = kelp_text::json::parse(text.substr(open, end - open));
    if (!doc || !doc->is_structured()) continue;
    out.emplace_back(open, end);
    at = end;
  }
  return out;
}

}  // namespace kelp_engine
