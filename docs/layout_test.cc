#include "docs/layout.h"

#include <gtest/gtest.h>

#include <cmath>

#include "docs/layout_fixture.h"

namespace kelp_docs::layout {
namespace {

using fixture::add_line;
using fixture::line;
using fixture::set_text;

Glyph at(char32_t ch, float left, float right, float baseline, float size) {
  return {ch, left, right, baseline + 0.8f * size, baseline - 0.2f * size, baseline, size};
}

// A page of lines of body text (size 10, 14 points apart) from the top of a 792-point page.
Page text_page(std::initializer_list<std::string_view> lines, std::uint32_t images = 0) {
  Page p;
  p.height = 792;
  float y = 700;
  for (std::string_view l : lines) {
    add_line(p.glyphs, l, 72, y, 10);
    y -= 14;
  }
  p.images = images;
  return p;
}

std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const Line& l : lines) out.push_back(l.text);
  return out;
}

TEST(LayoutLinesTest, BaselineChangeEndsALineOnlyBeyondSevenTenthsOfTheSize) {
  struct Case {
    float second_baseline;
    std::size_t lines;
  };
  // size 10: a change of exactly 7 stays on the line, anything more starts a new one
  for (const Case& c : {Case{93.0f, 1}, Case{92.99f, 2}, Case{107.0f, 1}, Case{107.01f, 2}}) {
    SCOPED_TRACE(c.second_baseline);
    std::vector<Glyph> g{at('a', 0, 5, 100, 10), at(' ', 5, 10, 50, 10), at('b', 10, 15, c.second_baseline, 10)};
    EXPECT_EQ(page_lines(g).size(), c.lines);
  }
}

TEST(LayoutLinesTest, LineBreaksCarriageReturnsAndBlankRuns) {
  std::vector<Glyph> g;
  set_text(g, "ab", 0, 100, 10);
  g.push_back(at('\r', 10, 10, 100, 10));
  g.push_back(at('\n', 10, 10, 100, 10));
  set_text(g, "   ", 0, 100, 10);  // only white space: no line
  g.push_back(at('\n', 10, 10, 100, 10));
  set_text(g, "cd", 0, 100, 10);  // same baseline, but after a line break
  EXPECT_EQ(texts(page_lines(g)), (std::vector<std::string>{"ab", "cd"}));
}

TEST(LayoutLinesTest, GapsBecomeNothingSpaceOrTabAtTheirThresholds) {
  struct Case {
    float size;
    float gap;
    std::string_view text;
  };
  const Case cases[] = {
      {10, 2.5f, "ab"},   {10, 2.51f, "a b"}, {10, 12.0f, "a b"}, {10, 12.01f, "a\tb"},
      {0.5f, 0.25f, "ab"}, {0.5f, 0.26f, "a b"}, {0.5f, 1.21f, "a\tb"},  // sizes below 1 count as 1
      {10, -3.0f, "ab"},  // overlapping glyphs
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " size " + std::to_string(c.size) + " gap " + std::to_string(c.gap));
    std::vector<Glyph> g{at('a', 0, 5, 100, c.size), at('b', 5 + c.gap, 10 + c.gap, 100, c.size)};
    std::optional<Line> l = build_line(g);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->text, c.text);
  }
}

TEST(LayoutLinesTest, WhiteSpaceCollapsesAndTrailingWhiteSpaceGoes) {
  std::vector<Glyph> g;
  set_text(g, "  a \u00a0b \u3000", 0, 100, 10);  // two blanks: a gap of 10, under the tab's 12
  std::optional<Line> l = build_line(g);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->text, "a b");
  EXPECT_FALSE(build_line(std::vector<Glyph>{at(' ', 0, 1, 0, 1), at('\t', 1, 2, 0, 1)}));
  EXPECT_FALSE(build_line({}));
}

TEST(LayoutLinesTest, SizeIsTheUpperMedianAndTheBoxSkipsNan) {
  std::vector<Glyph> g{at('a', 0, 5, 100, 12), at('b', 5, 10, 102, 10)};
  std::optional<Line> l = build_line(g);
  EXPECT_EQ(l->size, 12);
  EXPECT_EQ(l->baseline, 101);
  g.push_back(at('c', NAN, 15, 104, 8));
  l = build_line(g);
  EXPECT_EQ(l->size, 10);
  EXPECT_EQ(l->left, 0);
  EXPECT_EQ(l->right, 15);
  g.push_back(at('d', 15, 20, 100, NAN));  // NaN sorts last in total order
  EXPECT_EQ(build_line(g)->size, 12);
}

TEST(LayoutRunningLinesTest, HeadersFootersAndPageNumbersAtThePageCounts) {
  auto page_with = [](bool header, std::string_view footer) {
    Page p = text_page({"Body text of this page goes here."});
    if (header) add_line(p.glyphs, "ACME Corp Confidential", 72, 760, 10);  // top band: above 728.64
    if (!footer.empty()) add_line(p.glyphs, footer, 72, 30, 10);               // bottom band: below 63.36
    return p;
  };
  struct Case {
    std::size_t pages, with_header;
    bool removed;
  };
  for (const Case& c : {Case{5, 2, false}, Case{5, 3, true}, Case{4, 2, true}, Case{2, 1, false}, Case{1, 1, false}}) {
    SCOPED_TRACE(std::to_string(c.with_header) + " of " + std::to_string(c.pages));
    std::vector<Page> pages;
    for (std::size_t i = 0; i < c.pages; ++i) pages.push_back(page_with(i < c.with_header, ""));
    const std::string md = markdown(pages).markdown;
    EXPECT_EQ(md.find("ACME") == std::string::npos, c.removed) << md;
  }

  // A page number goes even on a one-page document; footers differing only in digits share a shape.
  std::vector<Page> one{page_with(false, "Page 3 of 10")};
  EXPECT_EQ(markdown(one).markdown, "Body text of this page goes here.");
  std::vector<Page> numbered{page_with(false, "Report 2024, p. 3"), page_with(false, "Report 2024, p. 4"),
                             page_with(false, "")};
  EXPECT_EQ(markdown(numbered).markdown.find("Report"), std::string::npos);

  Page footer_only;
  footer_only.height = 792;
  add_line(footer_only.glyphs, "Page 3 of 10", 72, 30, 10);
  std::vector<Page> empty{footer_only};
  EXPECT_EQ(markdown(empty).markdown, "");

  Page title = text_page({"Some text"});
  add_line(title.glyphs, "Title in the band", 72, 770, 10);
  std::vector<Page> titled{title};
  EXPECT_NE(markdown(titled).markdown.find("Title in the band"), std::string::npos);
}

TEST(LayoutBlocksTest, HeadingLevelsAtTheirRatiosAndLength) {
  struct Case {
    float size;
    std::size_t chars;
    std::string_view prefix;
  };
  const Case cases[] = {
      {18, 10, "# "},   {17.99f, 10, "## "}, {14, 10, "## "},       {13.99f, 10, "### "},
      {11.5f, 10, "### "}, {11.49f, 10, "X"}, {30, 200, "# "},       {30, 201, "X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " x " + std::to_string(c.chars));
    Page p;
    p.height = 792;
    add_line(p.glyphs, std::string(c.chars, 'X'), 72, 700, c.size);
    // plenty of body text at size 10 fixes the body size
    add_line(p.glyphs, std::string(400, 'b'), 72, 600, 10);
    std::vector<Page> pages{p};
    EXPECT_TRUE(markdown(pages).markdown.starts_with(c.prefix)) << markdown(pages).markdown.substr(0, 20);
  }
}

TEST(LayoutBlocksTest, WrappedParagraphsListsAndGaps) {
  struct Case {
    std::string_view name;
    std::vector<Page> pages;
    std::string markdown;
  };
  auto two_lines = [](float gap, float second_size = 10) {
    Page p;
    p.height = 792;
    add_line(p.glyphs, "first line of text", 72, 700, 10);
    add_line(p.glyphs, "second line", 72, 700 - gap, second_size);
    add_line(p.glyphs, std::string(100, 'z'), 72, 300, 10);
    return std::vector<Page>{p};
  };
  auto z = std::string(100, 'z');
  const std::string joined = "first line of text second line\n\n" + z;
  const std::string apart = "first line of text\n\nsecond line\n\n" + z;
  std::vector<Case> cases = {
      {"gap just under 1.7 sizes", two_lines(16.99f), joined},
      {"gap of 1.7 sizes", two_lines(17.0f), apart},
      {"size within 15%", two_lines(12, 8.5f), joined},
      {"size beyond 15%", two_lines(12, 8.4f), apart},
      {"bullets stay tight and a paragraph after a gap follows apart",
       [] {
         Page p = text_page({"\u2022 one", "\u2022 two"});
         add_line(p.glyphs, "after the list.", 72, 650, 10);
         return std::vector<Page>{p};
       }(),
       "- one\n- two\n\nafter the list."},
      {"a paragraph line right under a list item continues it",
       {text_page({"\u2022 one", "\u2022 two", "after the list."})},
       "- one\n- two after the list."},
      {"a wrapped list item collects its next line",
       {text_page({"\u2022 one that wraps", "onto a second line", "2. numbered", "3. items"})},
       "- one that wraps onto a second line\n2. numbered\n3. items"},
      {"a two-line heading stays one heading",
       [] {
         Page p;
         p.height = 792;
         add_line(p.glyphs, "Big Title", 72, 700, 20);
         add_line(p.glyphs, "Continued", 72, 680, 20);
         add_line(p.glyphs, std::string(100, 'b'), 72, 640, 10);
         return std::vector<Page>{p};
       }(),
       "# Big Title Continued\n\n" + std::string(100, 'b')},
      {"table rows with tabs stay on their own lines",
       [] {
         Page p;
         p.height = 792;
         add_line(p.glyphs, "Name\tAge", 72, 700, 10);
         add_line(p.glyphs, "Ann\t31", 72, 675, 10);  // 2.5 sizes apart: joined only because of the tabs
         return std::vector<Page>{p};
       }(),
       "Name\tAge\nAnn\t31"},
      {"a fragment to the right on the same baseline continues in lower case",
       [] {
         Page p;
         p.height = 792;
         set_text(p.glyphs, "left part", 72, 700, 10);
         p.glyphs.push_back(at('\n', 117, 117, 700, 10));
         set_text(p.glyphs, "and more", 200, 700, 10);
         p.glyphs.push_back(at('\n', 240, 240, 700, 10));
         set_text(p.glyphs, "Ends here.", 72, 686, 10);
         p.glyphs.push_back(at('\n', 120, 120, 686, 10));
         set_text(p.glyphs, "Upper", 200, 686, 10);
         return std::vector<Page>{p};
       }(),
       "left part and more Ends here.\n\nUpper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(markdown(c.pages).markdown, c.markdown);
  }
}

TEST(LayoutJoinTest, LineEndHyphens) {
  struct Case {
    std::string_view first, second, joined;
  };
  const Case cases[] = {
      {"an exam-", "ple here", "an example here"},
      {"Jean-", "Paul", "Jean-Paul"},
      {"2019-", "2020", "2019-2020"},
      {"the \u00fcber-", "all", "the \u00fcberall"},
      {"an exam-", "Ple", "an exam-Ple"},
      {"mail user@exam-", "ple", "mail user@exam-ple"},
      {"see e.g-", "more", "see e.g-more"},
      {"path/to-", "file", "path/to-file"},
      {"a -", "b", "a - b"},  // a dash after white space is not a line-end hyphen
      {"-", "x", "- x"},
      {"cell\tvalue-", "next", "cell\tvalue-\nnext"},  // with tabs: a newline, hyphen kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.joined);
    std::vector<Line> lines{line(std::string(c.first), 0, 300, 100), line(std::string(c.second), 0, 300, 86)};
    EXPECT_EQ(join_lines(lines), c.joined);
  }
}

TEST(LayoutJoinTest, ShortLinesEndWithANewlineAtTheThreshold) {
  // size 10, column 0..300: a line is short when it stops more than max(60, 90) before the edge
  struct Case {
    float right;
    std::string_view prev, cur;
    char separator;
  };
  const Case cases[] = {
      {210, "words", "more", ' '},
      {209.9f, "words", "more", '\n'},
      {100, "total 12", "(3) more", ' '},  // a numeric run is never short
      {100, "words", "more", '\n'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.right);
    std::vector<Line> lines{line("x", 0, 300, 114), line(std::string(c.prev), 0, c.right, 100),
                            line(std::string(c.cur), 0, 300, 86)};
    EXPECT_EQ(join_lines(lines), "x " + std::string(c.prev) + c.separator + std::string(c.cur));
  }
  // The current line starting right of where the previous one stopped: never short.
  std::vector<Line> beside{line("a", 0, 100, 100), line("b", 100, 300, 86), line("x", 0, 300, 72)};
  EXPECT_EQ(join_lines(beside), "a b x");
}

TEST(LayoutJoinTest, ColumnEdgeCountsOnlyLinesStartingWithinThreeSizes) {
  // The same answers whether the block is small (scanned directly) or large (sorted and queried).
  for (std::size_t filler : {4u, 60u}) {
    SCOPED_TRACE(filler);
    auto block = [&](float far_left) {
      std::vector<Line> lines;
      for (std::size_t i = 0; i < filler; ++i) lines.push_back(line("f", 0, 300, 1000.0f - 14 * i));
      lines.push_back(line("wide", far_left, 400, 100));  // reaches 400 from its left
      lines.push_back(line("mid", 0, 250, 86));           // 150 short of 400, 50 of 300
      lines.push_back(line("end", 0, 300, 72));
      return join_lines(lines);
    };
    // "wide" starting at 30 is within 3 x 10 of "mid"'s left: the edge is 400 and "mid" is short
    EXPECT_TRUE(block(30).ends_with("mid\nend"));
    // starting at 30.5 it is not: the edge stays 300 and "mid" is not short
    EXPECT_TRUE(block(30.5f).ends_with("mid end"));
  }
}

TEST(LayoutDocumentTest, ScannedPagesImagesAndPageBreaks) {
  const std::string nineteen(19, 'x'), twenty(20, 'x');
  std::vector<Page> pages{text_page({nineteen}, 1), text_page({twenty}, 2), text_page({"text"}, 1)};
  pages[2].glyphs.clear();  // no text and one image: scanned
  Result r = markdown(pages);
  EXPECT_EQ(r.markdown, std::string(kScannedNote) + "\n\n---\n\n" + twenty +
                            "\n\n[2 images on this page not included.]\n\n---\n\n" + std::string(kScannedNote));
  EXPECT_EQ(r.scanned_pages, 2u);
  EXPECT_EQ(r.images_dropped, 2u);

  std::vector<Page> one_image{text_page({twenty}, 1)};
  EXPECT_EQ(markdown(one_image).markdown, twenty + "\n\n[1 image on this page not included.]");

  std::vector<Page> blank(3);
  r = markdown(blank);
  EXPECT_EQ(r.markdown, "\n\n---\n\n\n\n---\n\n");
  EXPECT_EQ(r.scanned_pages, 0u);
  for (Page& p : blank) p.images = 1;
  r = markdown(blank);
  EXPECT_EQ(r.scanned_pages, 3u);
  EXPECT_EQ(r.images_dropped, 0u);

  EXPECT_EQ(markdown({}).markdown, "");
}

TEST(LayoutDocumentTest, AnUnreadablePageIsMarkedWhereItStood) {
  std::vector<Page> pages{text_page({"one"}), Page{}, text_page({"three"})};
  pages[1].unreadable = true;
  Result r = markdown(pages);
  EXPECT_EQ(r.markdown, "one\n\n---\n\n" + std::string(kUnreadableNote) + "\n\n---\n\nthree");
  EXPECT_EQ(r.unreadable_pages, 1u);
  EXPECT_EQ(r.scanned_pages, 0u);
}

TEST(LayoutDocumentTest, HugePagesStayBounded) {
  // 200,000 glyphs on one line, and 5,000 hyphen-wrapped lines of one paragraph.
  Page wide;
  wide.height = 792;
  set_text(wide.glyphs, std::string(200000, 'a'), 0, 400, 10);
  Page tall;
  tall.height = 792;
  for (int i = 0; i < 5000; ++i) add_line(tall.glyphs, "abcdefgh-", 0, 700 - 0.01f * i, 10);
  std::vector<Page> pages{wide, tall};
  Result r = markdown(pages);
  EXPECT_EQ(r.markdown.size(), 200000 + kPageBreak.size() + 5000 * 8 + 1);
}

}  // namespace
}  // namespace kelp_docs::layout
