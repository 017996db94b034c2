#pragma once
// Turns the positioned characters of a PDF's pages into Markdown: text lines rebuilt from glyph
// positions, running headers, footers and page numbers removed, scanned pages noted, lines grouped
// into headings, list items and paragraphs, wrapped lines joined. Pure: plain values in and out.
// Geometry is in PDF points with y growing upwards. Every step is linear in the glyphs of a page,
// or n log n where a block's lines are compared with each other.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelp_docs::layout {

struct Glyph {
  char32_t ch = 0;
  float left = 0, right = 0, top = 0, bottom = 0;  // the loose box, left <= right, bottom <= top
  float baseline = 0;                               // y of the origin
  float size = 0;                                   // font size times the text matrix's d
};

struct Page {
  std::vector<Glyph> glyphs;  // in the engine's text order
  float height = 0;
  std::uint32_t images = 0;  // top-level image objects
  bool unreadable = false;   // the engine could not load the page: it holds nothing
};

struct Line {
  std::string text;  // characters with tab and space separators
  float size = 0;    // median of the non-white-space glyphs' sizes
  float left = 0, right = 0, top = 0, bottom = 0;
  float baseline = 0;  // mean of the glyphs' baselines
};

enum class Kind : std::uint8_t { Heading = 0, ListItem = 1, Paragraph = 2 };

struct Result {
  std::string markdown;
  std::uint32_t scanned_pages = 0;
  std::uint32_t images_dropped = 0;
  std::uint32_t unreadable_pages = 0;
};

inline constexpr std::string_view kPageBreak = "\n\n---\n\n";
inline constexpr std::string_view kScannedNote = "[This page is a scanned image; its text is not included.]";
inline constexpr std::string_view kUnreadableNote = "[This page could not be read; its text is not included.]";

// The whole document; nothing fails.
Result markdown(std::span<const Page> pages);

// The steps, each usable alone.
std::vector<Line> page_lines(std::span<const Glyph> glyphs);
// None when the run holds only white space.
std::optional<Line> build_line(std::span<const Glyph> run);
// The text of one block's lines.
std::string join_lines(std::span<const Line> lines);

}  // namespace kelp_docs::layout
