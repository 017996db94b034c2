#include "docs/types/docx.h"

#include <gtest/gtest.h>

#include "docs/generated_testing.h"
#include "docs/zip_testing.h"

namespace kelp_docs::types::docx {
namespace {

using kelp_docs::testing::package;

const std::string kNs =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\"";

std::string p(std::string_view text, std::string_view ppr = {}) {
  return "<w:p>" + std::string(ppr) + "<w:r><w:t xml:space=\"preserve\">" + std::string(text) + "</w:t></w:r></w:p>";
}

// A Word package of the given body and further parts.
std::string word(const std::string& body, std::vector<std::pair<std::string, std::string>> parts = {}) {
  parts.insert(parts.begin(), {"word/document.xml", "<w:document " + kNs + "><w:body>" + body + "</w:body></w:document>"});
  return package(parts);
}

std::string styles(std::string_view inner) { return "<w:styles " + kNs + ">" + std::string(inner) + "</w:styles>"; }

std::string markdown(const std::string& bytes, const Limits& limits = {}) {
  ReadResult r = read_docx(bytes, limits);
  if (!r) return "error: " + r.error().message();
  return (*r)->markdown;
}

TEST(DocxGoldenTest, ReportMadeByPythonDocx) {
  ReadResult r = read_docx(kelp_docs::testing::office("report.docx"), Limits{});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->markdown,
            "# Quarterly Report\n\n"
            "# Summary\n\n"
            "Contact alice@example.com for details[1].\n\n"
            "## Details\n\n"
            "- first point\n"
            "- nested point\n"
            "1. step one\n"
            "1. step two\n\n"
            "See our site (https://example.com/about) or https://example.com[e3]\n\n"
            "Edited: added words\n\n"
            "| Name | City | Phone |\n"
            "| --- | --- | --- |\n"
            "| Ann | Paris | +33 1 42 68 53 00<br>mobile \\| home |\n"
            "| Total |  |  |\n\n"
            "Appendix text.\n\n"
            "## Headers and footers\n\n"
            "ACME Confidential\n\n"
            "Prepared by Finance\n\n"
            "## Notes\n\n"
            "[1] Source: the 2023 audit by bob@example.org.\n\n"
            "[e3] Figures are unaudited.\n\n"
            "## Comments\n\n"
            "- Check this with Dave.");
  EXPECT_EQ((*r)->pages, 1u);
  EXPECT_EQ((*r)->images_dropped, 1u);
  EXPECT_EQ((*r)->form, TextForm::Markdown);
}

TEST(DocxTest, ParagraphsAndHeadings) {
  const std::string style_part = styles(
      "<w:style w:styleId=\"H2\"><w:name w:val=\"Heading 2\"/></w:style>"
      "<w:style w:styleId=\"T\"><w:name w:val=\"Title\"/></w:style>"
      "<w:style w:styleId=\"H7\"><w:name w:val=\"heading 7\"/><w:pPr><w:outlineLvl w:val=\"1\"/></w:pPr></w:style>"
      "<w:style w:styleId=\"Out\"><w:name w:val=\"Quote\"/><w:pPr><w:outlineLvl w:val=\"2\"/></w:pPr></w:style>"
      "<w:style w:styleId=\"Big\"><w:name w:val=\"heading 03\"/></w:style>");
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"two paragraphs", p("A") + p("B"), "A\n\nB"},
      {"spaces only", p("   ") + p("x"), "x"},
      {"heading style", p("h", "<w:pPr><w:pStyle w:val=\"H2\"/></w:pPr>"), "## h"},
      {"title style", p("t", "<w:pPr><w:pStyle w:val=\"T\"/></w:pPr>"), "# t"},
      {"heading 7 ignores its outline level", p("x", "<w:pPr><w:pStyle w:val=\"H7\"/></w:pPr>"), "x"},
      {"a style's outline level", p("x", "<w:pPr><w:pStyle w:val=\"Out\"/></w:pPr>"), "### x"},
      {"heading number with a leading zero", p("x", "<w:pPr><w:pStyle w:val=\"Big\"/></w:pPr>"), "### x"},
      {"own outline level 0", p("x", "<w:pPr><w:outlineLvl w:val=\"0\"/></w:pPr>"), "# x"},
      {"outline level 9 is body text", p("x", "<w:pPr><w:outlineLvl w:val=\"9\"/></w:pPr>"), "x"},
      {"line break in a heading", "<w:p><w:pPr><w:pStyle w:val=\"T\"/></w:pPr><w:r><w:t>a</w:t><w:br/><w:t>b</w:t></w:r></w:p>",
       "# a b"},
      {"line break in a paragraph",
       "<w:p><w:r><w:t>a</w:t><w:br/><w:t>b</w:t><w:tab/><w:t>c</w:t><w:noBreakHyphen/><w:t>d</w:t></w:r></w:p>",
       "a\nb c-d"},
      {"tracked changes and field codes",
       "<w:p><w:r><w:t>keep </w:t></w:r><w:del><w:r><w:delText>gone</w:delText></w:r></w:del><w:ins><w:r><w:t>new</w:t>"
       "</w:r></w:ins><w:r><w:instrText>PAGE</w:instrText></w:r><w:moveFrom><w:r><w:t>moved</w:t></w:r></w:moveFrom></w:p>",
       "keep new"},
      {"note references", "<w:p><w:r><w:t>a</w:t><w:footnoteReference w:id=\"2\"/><w:endnoteReference/></w:r></w:p>",
       "a[2][e?]"},
      {"content controls and custom XML are read",
       "<w:sdt><w:sdtContent>" + p("in control") + "</w:sdtContent></w:sdt><w:customXml>" + p("custom") + "</w:customXml>",
       "in control\n\ncustom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(markdown(word(c.body, {{"word/styles.xml", style_part}})), c.want);
  }
}

TEST(DocxTest, Lists) {
  const std::string numbering =
      "<w:numbering " + kNs +
      ">"
      "<w:abstractNum w:abstractNumId=\"10\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/></w:lvl>"
      "<w:lvl w:ilvl=\"1\"><w:numFmt w:val=\"bullet\"/></w:lvl><w:lvl w:ilvl=\"2\"><w:numFmt w:val=\"decimal\"/></w:lvl>"
      "<w:lvl w:ilvl=\"3\"><w:numFmt w:val=\"none\"/></w:lvl><w:lvl w:ilvl=\"4\"/></w:abstractNum>"
      "<w:abstractNum w:abstractNumId=\"20\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"lowerRoman\"/></w:lvl></w:abstractNum>"
      "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"10\"/></w:num><w:num w:numId=\"2\"><w:abstractNumId w:val=\"20\"/></w:num>"
      "</w:numbering>";
  const std::string style_part = styles(
      "<w:style w:styleId=\"LN\"><w:name w:val=\"List Number\"/><w:pPr><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"2\"/>"
      "</w:numPr></w:pPr></w:style>");
  auto item = [](std::string_view text, std::string_view num, std::string_view lvl) {
    std::string numpr = "<w:numPr>";
    if (!lvl.empty()) numpr += "<w:ilvl w:val=\"" + std::string(lvl) + "\"/>";
    numpr += "<w:numId w:val=\"" + std::string(num) + "\"/></w:numPr>";
    return p(text, "<w:pPr>" + numpr + "</w:pPr>");
  };
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"bulleted levels", item("a", "1", "0") + item("b", "1", "1"), "- a\n   - b"},
      {"after a paragraph", p("x") + item("a", "1", "0"), "x\n\n- a"},
      {"numbered level 2", item("c", "1", "2"), "      1. c"},
      {"none and no format are bulleted", item("d", "1", "3") + item("e", "1", "4"), "         - d\n            - e"},
      {"level 12 is written at 8", item("f", "1", "12"), std::string(24, ' ') + "- f"},
      {"missing level is 0", item("g", "1", ""), "- g"},
      {"unparseable level is 0", item("g", "1", "x"), "- g"},
      {"numbering from the style", p("s", "<w:pPr><w:pStyle w:val=\"LN\"/></w:pPr>"), "1. s"},
      {"numId 0 over a numbered style",
       p("z", "<w:pPr><w:pStyle w:val=\"LN\"/><w:numPr><w:numId w:val=\"0\"/></w:numPr></w:pPr>"), "z"},
      {"unknown numbering is bulleted", item("u", "9", "0"), "- u"},
      {"an item in a heading's place", p("t", "<w:pPr><w:pStyle w:val=\"LN\"/></w:pPr>") + item("n", "2", "0"), "1. t\n1. n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(markdown(word(c.body, {{"word/numbering.xml", numbering}, {"word/styles.xml", style_part}})), c.want);
  }
}

TEST(DocxTest, Tables) {
  auto tc = [](std::string inner, std::string_view tcpr = {}) {
    return "<w:tc>" + std::string(tcpr) + inner + "</w:tc>";
  };
  auto span = [](int n) { return "<w:tcPr><w:gridSpan w:val=\"" + std::to_string(n) + "\"/></w:tcPr>"; };
  auto tbl = [](std::vector<std::string> rows) {
    std::string out = "<w:tbl><w:tblPr/><w:tblGrid/>";
    for (const std::string& r : rows) out += "<w:tr>" + r + "</w:tr>";
    return out + "</w:tbl>";
  };
  const std::string numbering =
      "<w:numbering " + kNs +
      "><w:abstractNum w:abstractNumId=\"1\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"decimal\"/></w:lvl></w:abstractNum>"
      "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"1\"/></w:num></w:numbering>";
  std::string wide = "| a";
  for (int i = 0; i < 63; ++i) wide += " | ";
  wide += " |\n|";
  for (int i = 0; i < 64; ++i) wide += " --- |";
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"header and row", tbl({tc(p("Name")) + tc(p("City")), tc(p("Ann")) + tc(p("Paris"))}),
       "| Name | City |\n| --- | --- |\n| Ann | Paris |"},
      {"grid span 3", tbl({tc(p("a"), span(3)) + tc(p("b"))}), "| a |  |  | b |\n| --- | --- | --- | --- |"},
      {"grid span 1000 adds 63", tbl({tc(p("a"), span(1000))}), wide},
      {"all empty", tbl({tc(p(" ")) + tc(""), tc("")}), ""},
      {"two paragraphs and an item",
       tbl({tc(p("x") + p("y") + p("i", "<w:pPr><w:numPr><w:numId w:val=\"1\"/></w:numPr></w:pPr>"))}),
       "| x<br>y<br>\u2022 i |\n| --- |"},
      {"nested table", tbl({tc(tbl({tc(p("a")) + tc(p("b")), tc(p("c"))}))}), "| a / b<br>c |\n| --- |"},
      {"a pipe", tbl({tc(p("a|b"))}), "| a\\|b |\n| --- |"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(markdown(word(c.body, {{"word/numbering.xml", numbering}})), c.want);
  }
}

TEST(DocxTest, LinksPicturesAndSections) {
  const std::string rels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink\" "
      "Target=\"https://example.com/x\" TargetMode=\"External\"/></Relationships>";
  const std::string header_rels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink\" "
      "Target=\"https://header.example\" TargetMode=\"External\"/></Relationships>";
  auto link = [](std::string_view id, std::string_view text) {
    return "<w:hyperlink r:id=\"" + std::string(id) + "\"><w:r><w:t>" + std::string(text) + "</w:t></w:r></w:hyperlink>";
  };
  const std::string body =
      "<w:p>" + link("rId1", "site") + "</w:p><w:p>" + link("rId1", "https://example.com/x") + "</w:p><w:p>" +
      link("rId7", "dangling") + "</w:p><w:p><w:hyperlink w:anchor=\"top\"><w:r><w:t>inside</w:t></w:r></w:hyperlink></w:p>" +
      "<w:p><w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing/></mc:Choice><mc:Fallback><w:pict/>"
      "</mc:Fallback></mc:AlternateContent></w:r></w:p>" +
      "<w:p><w:r><w:object/></w:r><w:r><w:t>with object</w:t></w:r></w:p>";
  auto hdr = [](std::string_view inner) { return "<w:hdr " + kNs + ">" + std::string(inner) + "</w:hdr>"; };
  ReadResult r = read_docx(word(body, {{"word/_rels/document.xml.rels", rels},
                                       {"word/footer1.xml", hdr(p("foot"))},
                                       {"word/header10.xml", hdr(p("ten"))},
                                       {"word/header2.xml", hdr("<w:p>" + link("rId1", "head") + "</w:p>")},
                                       {"word/_rels/header2.xml.rels", header_rels},
                                       {"word/header3.xml", hdr(p("ten"))},
                                       {"word/sub/header4.xml", hdr(p("not a header part"))}}),
                           Limits{});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->markdown,
            "site (https://example.com/x)\n\nhttps://example.com/x\n\ndangling\n\ninside\n\nwith object\n\n"
            "## Headers and footers\n\nhead (https://header.example)\n\nten\n\nfoot");
  EXPECT_EQ((*r)->images_dropped, 3u);  // a drawing and its fallback count twice, and the object
}

TEST(DocxTest, NotesAndComments) {
  const std::string footnotes = "<w:footnotes " + kNs + "><w:footnote w:type=\"separator\" w:id=\"-1\">" + p("----") +
                                "</w:footnote><w:footnote w:id=\"1\" w:type=\"normal\">" + p("one") +
                                "</w:footnote><w:footnote>" + p("no id") + "</w:footnote><w:footnote w:id=\"5\"/></w:footnotes>";
  const std::string endnotes = "<w:endnotes " + kNs + "><w:endnote w:id=\"3\">" + p("three") + "</w:endnote></w:endnotes>";
  const std::string comments = "<w:comments " + kNs + "><w:comment w:id=\"0\">" + p("x") + p("y") +
                               "</w:comment><w:comment w:id=\"1\"/><w:comment w:id=\"2\">" +
                               "<w:p><w:r><w:t>a</w:t><w:br/><w:t>b</w:t></w:r></w:p></w:comment></w:comments>";
  EXPECT_EQ(markdown(word(p("body"), {{"word/footnotes.xml", footnotes},
                                      {"word/endnotes.xml", endnotes},
                                      {"word/comments.xml", comments}})),
            "body\n\n## Notes\n\n[1] one\n\n[?] no id\n\n[e3] three\n\n## Comments\n\n- x y\n- a b");
}

TEST(DocxTest, Failures) {
  std::string deep;
  for (int i = 0; i < 260; ++i) deep += "<w:sdt>";
  for (int i = 0; i < 260; ++i) deep += "</w:sdt>";
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"no main part", package({{"word/other.xml", "<x/>"}}), "the file could not be read (it isn't a Word file)"},
      {"damaged styles", word(p("fine"), {{"word/styles.xml", "<w:styles><w:style></w:styles>"}}),
       "the file could not be read (its XML is damaged)"},
      {"damaged numbering", word(p("fine"), {{"word/numbering.xml", "<"}}), "the file could not be read (its XML is damaged)"},
      {"damaged header", word(p("fine"), {{"word/header1.xml", "<w:hdr>"}}), "the file could not be read (its XML is damaged)"},
      {"damaged relationships", word(p("fine"), {{"word/_rels/document.xml.rels", "<Relationships"}}),
       "the file could not be read (its XML is damaged)"},
      {"too deep", word(deep), "the file could not be read (its XML is nested too deeply)"},
      {"not a zip", "plain words", "the file could not be read (it isn't an Office file)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(markdown(c.bytes), "error: " + c.message);
  }
  Limits no_time;
  no_time.timeout = std::chrono::milliseconds(0);
  EXPECT_EQ(markdown(word(p("x")), no_time), "error: reading the file took longer than 0 seconds");
}

TEST(DocxTest, TextLimit) {
  // Exactly 5,000,000 characters pass (one two-byte letter among them); one more is refused.
  const std::string exact = std::string(4'999'999, 'a') + "\xC3\xA9";
  ReadResult ok = read_docx(word(p(exact)), Limits{});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)->markdown.size(), 5'000'001u);
  ReadResult over = read_docx(word(p(exact + "b")), Limits{});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "the file has more text than Kelp reads at once (5000000 characters)");
  // Spread over paragraphs and a comment, the whole is counted too.
  const std::string half(2'500'000, 'c');
  EXPECT_FALSE(read_docx(word(p(half), {{"word/comments.xml", "<w:comments " + kNs + "><w:comment>" + p(half) +
                                                                  "</w:comment></w:comments>"}}),
                         Limits{}));
}

TEST(DocxTest, BombIsRefused) {
  // A main part of 3.5 GB of zeros in a few megabytes: refused once 50 MiB and one byte came out,
  // having held no more than a chunk of it.
  const std::string bytes = kelp_docs::testing::zip({kelp_docs::testing::zeros_entry("word/document.xml", 3500ull << 20)});
  EXPECT_EQ(markdown(bytes), "error: the file unpacks to more than 200 MB");
}

TEST(DocxTypeTest, SniffsItsMainPart) {
  DocxType t;
  EXPECT_TRUE(t.sniff(word(p("x"))));
  EXPECT_FALSE(t.sniff(package({{"xl/workbook.xml", "<w/>"}})));
  EXPECT_EQ(t.format().name, "docx");
  EXPECT_TRUE(t.cached());
}

}  // namespace
}  // namespace kelp_docs::types::docx
