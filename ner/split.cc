#include "ner/split.h"

#include "text/unicode.h"

namespace kelp_ner::model {
namespace {

namespace uni = kelp_text::unicode;

bool ends_sentence(char32_t c) {
  return c == '.' || c == '!' || c == '?' || c == ';' || c == ':' || c == 0x3002;
}

}  // namespace

std::size_t split_point(std::string_view text, std::size_t limit) {
  const std::size_t i = uni::floor_boundary(text, std::min(limit, text.size()));
  if (i == 0) {
    std::size_t len = 0;
    (void)uni::decode_at(text, 0, &len);
    return len;
  }
  // after a sentence end followed by a space or tab, in the second half
  for (std::size_t n = i; n > i / 2;) {
    n = uni::floor_boundary(text, n - 1);
    if (n < i / 2 || n == 0) break;
    if ((text[n] == ' ' || text[n] == '\t') && ends_sentence(uni::decode_before(text, n))) return n + 1;
  }
  // after the last white space
  for (std::size_t n = i; n > 0;) {
    n = uni::floor_boundary(text, n - 1);
    std::size_t len = 0;
    if (uni::is_white_space(uni::decode_at(text, n, &len))) return n == 0 ? i : n + len;
  }
  return i;
}

}  // namespace kelp_ner::model
