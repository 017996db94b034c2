#pragma once
// Documents for the stand-in PDFium library (pdfium_standin.cc): the same C functions as PDFium
// over a line-based text format, so the text extraction and page layout can be tested on exact
// glyph positions and on engine failures a real PDF cannot be made to show on demand.
//
//   %PDF-standin
//   error <code>                          FPDF_LoadMemDocument64 fails with this FPDF_GetLastError
//   page <height> <images> [unloadable] [notext] [delay=<ms>]
//   c <code point, hex> <left> <top> <right> <bottom> <origin x> <origin y> <font size> <d> [flags]
//
// A "c" line adds a character to the last page, with its loose box as PDFium gives it (not
// normalised), its origin, font size and the text matrix's d. Flags: hyphen, hyphen-unknown,
// nobox, noorigin, nomatrix.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kelp_testing::standin {

struct Char {
  std::uint32_t code = 'a';
  float left = 0, top = 10, right = 5, bottom = 0;
  float origin_x = 0, origin_y = 2;
  float font_size = 10, d = 1;
  std::string flags;  // space-separated
};

struct Page {
  float height = 792;
  std::uint32_t images = 0;
  std::string options;  // "unloadable", "notext", "delay=30"
  std::vector<Char> chars;
};

// Characters for UTF-8-free ASCII `text` set from `x` on `baseline`: each 0.5 x size wide.
inline void add_text(Page& p, std::string_view text, float x, float baseline, float size) {
  for (char ch : text) {
    const float w = 0.5f * size;
    p.chars.push_back({static_cast<unsigned char>(ch), x, baseline + 0.8f * size, x + w, baseline - 0.2f * size, x,
                       baseline, size, 1, ""});
    x += w;
  }
  p.chars.push_back({'\r', x, baseline + 0.8f * size, x, baseline - 0.2f * size, x, baseline, size, 1, ""});
  p.chars.push_back({'\n', x, baseline + 0.8f * size, x, baseline - 0.2f * size, x, baseline, size, 1, ""});
}

inline std::string document(const std::vector<Page>& pages, int load_error = 0) {
  std::string out = "%PDF-standin\n";
  if (load_error) out += fmt::format("error {}\n", load_error);
  for (const Page& p : pages) {
    out += fmt::format("page {} {} {}\n", p.height, p.images, p.options);
    for (const Char& c : p.chars)
      out += fmt::format("c {:x} {} {} {} {} {} {} {} {} {}\n", c.code, c.left, c.top, c.right, c.bottom, c.origin_x,
                         c.origin_y, c.font_size, c.d, c.flags);
  }
  return out;
}

}  // namespace kelp_testing::standin
