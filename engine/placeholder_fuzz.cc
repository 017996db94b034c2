// Finds placeholders, strictly and tolerantly, in arbitrary text: no crash, and every reported
// span lies inside the text on character boundaries.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/placeholder.h"
#include "text/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kelp_engine::PlaceholderFormat fmt = *kelp_engine::PlaceholderFormat::parse("[{TYPE}_{N}]");
  const std::string text = kelp_text::unicode::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& t : fmt.tokens(text)) {
    if (t.start >= t.end || t.end > text.size()) std::abort();
  }
  for (const auto& t : fmt.fuzzy_tokens_after(std::nullopt, text)) {
    if (t.start >= t.end || t.end > text.size()) std::abort();
    if (kelp_text::unicode::floor_boundary(text, t.start) != t.start) std::abort();
  }
  // templates from the input must parse or refuse, never crash
  auto f = kelp_engine::PlaceholderFormat::parse(text.substr(0, 64));
  if (f) (void)f->format("EMAIL", 1);
  return 0;
}
