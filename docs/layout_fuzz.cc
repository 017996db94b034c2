// The page layout over arbitrary glyphs: every float pattern (NaN, infinities, negative sizes),
// any character value, pages flagged unreadable or holding images. No crash, and the counts stay
// within the pages given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "docs/layout.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kelp_docs::layout::Glyph;
  using kelp_docs::layout::Page;
  std::vector<Page> pages(1);
  // 1 byte of control, then a glyph as 7 little-endian 32-bit words (its character and six floats).
  constexpr std::size_t kRecord = 1 + 7 * 4;
  for (std::size_t at = 0; at + kRecord <= size; at += kRecord) {
    const std::uint8_t control = data[at];
    if (control == 0xFF && pages.size() < 64) {
      pages.emplace_back();
      continue;
    }
    Page& p = pages.back();
    if (control == 0xFE) p.unreadable = true;
    if (control == 0xFD) p.images += 1;
    std::uint32_t w[7];
    std::memcpy(w, data + at + 1, sizeof w);
    Glyph g;
    g.ch = w[0] % 4 == 0 ? w[0] : (w[0] % 3 == 0 ? U'\n' : U'a' + w[0] % 26);  // mostly text, some anything
    std::memcpy(&g.left, &w[1], 4);
    std::memcpy(&g.right, &w[2], 4);
    std::memcpy(&g.top, &w[3], 4);
    std::memcpy(&g.bottom, &w[4], 4);
    std::memcpy(&g.baseline, &w[5], 4);
    std::memcpy(&g.size, &w[6], 4);
    if (control & 1) p.height = g.top;
    p.glyphs.push_back(g);
  }
  const kelp_docs::layout::Result r = kelp_docs::layout::markdown(pages);
  if (r.scanned_pages + r.unreadable_pages > pages.size()) std::abort();
  return 0;
}
