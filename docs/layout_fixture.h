#pragma once
// Glyph lists for tests and benchmarks: text set in a plain monospaced way.
#include <string_view>
#include <vector>

#include "docs/layout.h"
#include "docs/layout_text.h"

namespace kelp_docs::layout::fixture {

// Appends the glyphs of UTF-8 `text` set from `x` on `baseline`: each character `advance` x size
// wide and touching the next, a space is a white-space glyph, a tab opens a gap of 3 x size.
// Returns the x after the last glyph.
inline float set_text(std::vector<Glyph>& out, std::string_view text, float x, float baseline, float size,
                      float advance = 0.5f) {
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_char(text, i);
    if (c == U'\t') {
      x += 3 * size;
      continue;
    }
    const float w = advance * size;
    out.push_back({c, x, x + w, baseline + 0.8f * size, baseline - 0.2f * size, baseline, size});
    x += w;
  }
  return x;
}

// One text line followed by the engine's line break.
inline void add_line(std::vector<Glyph>& out, std::string_view text, float x, float baseline, float size) {
  const float end = set_text(out, text, x, baseline, size);
  out.push_back({U'\n', end, end, baseline + 0.8f * size, baseline - 0.2f * size, baseline, size});
}

// A line record without glyphs, for the joining rules.
inline Line line(std::string text, float left, float right, float baseline, float size = 10) {
  return {std::move(text), size, left, right, baseline + 0.8f * size, baseline - 0.2f * size, baseline};
}

}  // namespace kelp_docs::layout::fixture
