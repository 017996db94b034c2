#include "docs/types/text.h"

#include <cstring>

#include "docs/types/charset.h"
#include "text/unicode.h"

namespace kelp_docs::types::text {
namespace {

// Whether decoded UTF-8 reads as text: no U+0000, and at most one control character (below
// U+0020 other than tab, line feed, form feed and carriage return, or U+007F to U+009F) in a
// hundred characters. One pass over the bytes: characters are the bytes that start one.
bool looks_like_text(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t chars = 0, controls = 0;
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  for (std::size_t i = 0; i < n; ++i) {
    // Eight printable ASCII bytes at a time (none below 0x20, none from 0x7F up): eight characters.
    std::uint64_t w;
    while (i + 8 <= n && (std::memcpy(&w, p + i, 8), (((w - 0x20 * kOnes) | (w + kOnes)) & kHigh) == 0)) {
      chars += 8;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char b = p[i];
    if (b < 0x20) {
      if (b == 0) return false;
      controls += !(b == '\t' || b == '\n' || b == '\f' || b == '\r');
    } else if (b == 0x7F) {
      ++controls;
    } else if (b == 0xC2 && i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) {
      ++controls;  // U+0080 to U+009F
    }
    chars += (b & 0xC0) != 0x80;
  }
  return controls * 100 <= chars;
}

std::string decode_any(std::string_view bytes, bool* binary) {
  const charset::Marked m = charset::split_bom(bytes);
  if (m.bom != charset::Bom::None) return charset::decode_marked(m);
  if (kelp_text::unicode::valid_utf8(bytes)) return std::string(bytes);
  if (std::memchr(bytes.data(), 0, bytes.size())) {
    *binary = true;
    return {};
  }
  return charset::decode(bytes, charset::detect(bytes).c_str());
}

}  // namespace

kelp::expected<std::string, DocError> decode(std::string_view bytes) {
  bool binary = false;
  std::string text = decode_any(bytes, &binary);
  if (binary || !looks_like_text(text)) return kelp::make_unexpected(DocError::not_text());
  return text;
}

ReadResult TextReader::read(std::string_view bytes, const Limits& limits) const {
  if (bytes.size() > limits.max_bytes) return kelp::make_unexpected(DocError::too_large(bytes.size(), limits.max_bytes));
  auto text = decode(bytes);
  if (!text) return kelp::make_unexpected(std::move(text.error()));
  auto c = std::make_shared<Converted>();
  c->markdown = std::move(*text);
  c->pages = 1;
  c->form = TextForm::Plain;
  return ConvertedPtr(std::move(c));
}

}  // namespace kelp_docs::types::text
