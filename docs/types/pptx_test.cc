#include "docs/types/pptx.h"

#include <gtest/gtest.h>

#include "docs/generated_testing.h"
#include "docs/zip_testing.h"

namespace kelp_docs::types::pptx {
namespace {

using kelp_docs::testing::package;

const std::string kNs =
    "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
const std::string kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

std::string rels(const std::vector<std::tuple<std::string, std::string, std::string>>& entries) {
  std::string out = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (const auto& [id, type, target] : entries) {
    out += "<Relationship Id=\"" + id + "\" Type=\"" + kRel + type + "\" Target=\"" + target + "\"";
    if (type == "hyperlink") out += " TargetMode=\"External\"";
    out += "/>";
  }
  return out + "</Relationships>";
}

std::string para(std::string_view inner, std::string_view ppr = {}) {
  return "<a:p>" + std::string(ppr) + std::string(inner) + "</a:p>";
}
std::string run(std::string_view text, std::string_view link = {}) {
  std::string rpr = link.empty() ? "<a:rPr/>" : "<a:rPr><a:hlinkClick r:id=\"" + std::string(link) + "\"/></a:rPr>";
  return "<a:r>" + rpr + "<a:t>" + std::string(text) + "</a:t></a:r>";
}
// A shape; `ph` is the placeholder element, empty for a text box.
std::string sp(std::string_view paragraphs, std::string_view ph = {}) {
  return "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"s\"/><p:cNvSpPr/><p:nvPr>" + std::string(ph) +
         "</p:nvPr></p:nvSpPr><p:txBody><a:bodyPr/>" + std::string(paragraphs) + "</p:txBody></p:sp>";
}
const std::string kTitle = "<p:ph type=\"title\"/>";
const std::string kBody = "<p:ph type=\"body\" idx=\"1\"/>";

std::string slide(std::string_view shapes, std::string_view attrs = {}) {
  return "<p:sld " + kNs + std::string(attrs) + "><p:cSld><p:spTree>" + std::string(shapes) + "</p:spTree></p:cSld></p:sld>";
}

// A deck of the given slide parts (slide1.xml ...) and further parts.
std::string deck(const std::vector<std::string>& slides, std::vector<std::pair<std::string, std::string>> parts = {}) {
  std::string ids;
  std::vector<std::tuple<std::string, std::string, std::string>> deck_rels;
  for (std::size_t i = 0; i < slides.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    ids += "<p:sldId id=\"" + std::to_string(256 + i) + "\" r:id=\"rId" + n + "\"/>";
    deck_rels.emplace_back("rId" + n, "slide", "slides/slide" + n + ".xml");
    parts.emplace_back("ppt/slides/slide" + n + ".xml", slides[i]);
  }
  parts.emplace_back("ppt/presentation.xml", "<p:presentation " + kNs + "><p:sldIdLst>" + ids + "</p:sldIdLst></p:presentation>");
  parts.emplace_back("ppt/_rels/presentation.xml.rels", rels(deck_rels));
  return package(parts);
}

std::string markdown(const std::string& bytes, const Limits& limits = {}) {
  ReadResult r = read_pptx(bytes, limits);
  if (!r) return "error: " + r.error().message();
  return (*r)->markdown;
}

TEST(PptxGoldenTest, HandMadeDeck) {
  ReadResult r = read_pptx(kelp_docs::testing::office("deck.pptx"), Limits{});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->markdown,
            "## Slide 1: Quarterly Review\n\n"
            "- Revenue grew\n"
            "   - Europe\n\n"
            "Plain line\n\n"
            "- Ask Jane Doe (mailto:jane@example.com) or https://example.com\n\n"
            "A text box\n\n"
            "1. step one\n\n"
            "first line\nsecond line\n\n"
            "| Region |  |\n"
            "| --- | --- |\n"
            "| North | 12<br>units |\n\n"
            "- Plan\n"
            "- Build\n\n"
            "Grouped note\n\n"
            "### Notes\n\n"
            "Mention the Q3 dip.\n\n"
            "### Comments\n\n"
            "- Is this right?\n"
            "- Looks good\n"
            "- Thanks\n\n"
            "## Slide 2: Internal only (hidden)\n\n"
            "- Hidden plans\n\n"
            "## Slide 3\n\n"
            "Second title\n\n"
            "## Footers\n\n"
            "ACME Corp\n\n"
            "1/2/2024");
  EXPECT_EQ((*r)->pages, 3u);  // the fourth slide id names no relationship
  EXPECT_EQ((*r)->images_dropped, 2u);  // the picture and the chart
  EXPECT_EQ((*r)->form, TextForm::Markdown);
}

TEST(PptxTest, Paragraphs) {
  struct Case {
    const char* name;
    std::string shapes;
    std::string want;
  };
  const Case cases[] = {
      {"body entries without bullet elements", sp(para(run("a")) + para(run("b")), kBody), "- a\n- b"},
      {"text box paragraphs are plain", sp(para(run("a")) + para(run("b"))), "a\n\nb"},
      {"a bullet element in a text box", sp(para(run("a"), "<a:pPr><a:buChar char=\"x\"/></a:pPr>")), "- a"},
      {"buNone in a body", sp(para(run("a"), "<a:pPr><a:buNone/></a:pPr>"), kBody), "a"},
      {"numbered entries", sp(para(run("a"), "<a:pPr><a:buAutoNum type=\"arabicPeriod\"/></a:pPr>") +
                                  para(run("b"), "<a:pPr lvl=\"2\"><a:buClr/><a:buSzPct/><a:buAutoNum/></a:pPr>")),
       "1. a\n      1. b"},
      {"level 12 is 8", sp(para(run("a"), "<a:pPr lvl=\"12\"/>"), kBody), std::string(24, ' ') + "- a"},
      {"a break in an entry and in a paragraph",
       sp(para(run("a") + "<a:br/>" + run("b")), kBody) + sp(para(run("c") + "<a:br/>" + run("d"))), "- a b\n\nc\nd"},
      {"paragraph after an entry", sp(para(run("a")), kBody) + sp(para(run("b"))), "- a\n\nb"},
      {"empty and blank paragraphs", sp(para("") + para(run("  ")) + para(run("x"))), "x"},
      {"fields are text", sp(para("<a:fld id=\"1\" type=\"datetime\"><a:t>today</a:t></a:fld>")), "today"},
      {"other placeholders read as text boxes", sp(para(run("sub")), "<p:ph type=\"subTitle\"/>"), "sub"},
      {"date, footer, number never in the text",
       sp(para(run("d")), "<p:ph type=\"dt\"/>") + sp(para(run("7")), "<p:ph type=\"sldNum\"/>"), ""},
      {"vertical tab in a run", sp(para(run("a\vb"))), "a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string md = markdown(deck({slide(c.shapes)}));
    EXPECT_EQ(md, "## Slide 1" + (c.want.empty() ? std::string() : "\n\n" + c.want) +
                      (std::string_view(c.name).starts_with("date") ? "\n\n## Footers\n\nd" : ""));
  }
}

TEST(PptxTest, TitlesAndLinks) {
  const std::string slide_rels = rels({{"rId2", "hyperlink", "https://a.example"}, {"rId3", "hyperlink", "https://b.example"}});
  const std::string shapes =
      sp(para(run("  Big ") + run("\t deal ")) + para(run("x")), kTitle) + sp(para(run("ignored")), "<p:ph type=\"ctrTitle\"/>") +
      sp(para(run("one", "rId2") + run(" two", "rId2") + run(" three", "rId3") + run(" plain ") + run("https://a.example", "rId2") +
          run(" gone", "rId9")));
  EXPECT_EQ(markdown(deck({slide(shapes)}, {{"ppt/slides/_rels/slide1.xml.rels", slide_rels}})),
            "## Slide 1: Big deal x\n\nignored\n\n"
            "one two (https://a.example) three (https://b.example) plain https://a.example gone");
}

TEST(PptxTest, TablesNotesAndComments) {
  const std::string table =
      "<p:graphicFrame><a:graphic><a:graphicData><a:tbl><a:tr><a:tc><a:txBody><a:p/></a:txBody></a:tc>"
      "<a:tc vMerge=\"1\"><a:txBody>" + para(run("merged")) + "</a:txBody></a:tc></a:tr></a:tbl></a:graphicData></a:graphic>"
      "</p:graphicFrame>";
  const std::string notes =
      "<p:notes " + kNs + "><p:cSld><p:spTree>" + sp("", "<p:ph type=\"sldImg\"/>") + sp(para(run("2")), "<p:ph type=\"sldNum\"/>") +
      "<p:pic/></p:spTree></p:cSld></p:notes>";
  const std::string slide_rels = rels({{"rId1", "notesSlide", "../notesSlides/notesSlide1.xml"},
                                       {"rId2", "comments", "../comments/b.xml"},
                                       {"rId3", "comments", "../comments/a.xml"}});
  const std::string a = "<p:cmLst " + kNs + "><p:cm><p:text>first</p:text></p:cm></p:cmLst>";
  const std::string b = "<p:cmLst " + kNs + "><p:cm><p:text>  second\n  line </p:text></p:cm><p:cm/></p:cmLst>";
  ReadResult r = read_pptx(deck({slide(table + "<p:pic/><p:contentPart/>")},
                                {{"ppt/slides/_rels/slide1.xml.rels", slide_rels},
                                 {"ppt/notesSlides/notesSlide1.xml", notes},
                                 {"ppt/comments/a.xml", a},
                                 {"ppt/comments/b.xml", b}}),
                           Limits{});
  ASSERT_TRUE(r) << r.error().message();
  // An all-empty or merged table adds nothing; notes of only the slide image and number add no
  // section; comments follow the order of their targets.
  EXPECT_EQ((*r)->markdown, "## Slide 1\n\n### Comments\n\n- first\n- second line");
  EXPECT_EQ((*r)->images_dropped, 2u);  // pictures on the notes page are not counted
}

TEST(PptxTest, SlideList) {
  const std::string presentation =
      "<p:presentation " + kNs + "><p:sldIdLst><p:sldId r:id=\"rId1\"/><p:sldId r:id=\"rId7\"/><p:sldId/>"
      "<p:sldId r:id=\"rId2\"/><p:sldId r:id=\"rId3\"/></p:sldIdLst></p:presentation>";
  const std::string deck_rels =
      rels({{"rId1", "slide", "slides/a.xml"}, {"rId2", "slide", "/ppt/slides/missing.xml"}, {"rId3", "slide", "slides/notaslide.xml"}});
  ReadResult r = read_pptx(package({{"ppt/presentation.xml", presentation},
                                    {"ppt/_rels/presentation.xml.rels", deck_rels},
                                    {"ppt/slides/a.xml", slide(sp(para(run("A"))))},
                                    {"ppt/slides/notaslide.xml", "<p:notes " + kNs + "/>"}}),
                           Limits{});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->markdown, "## Slide 1\n\nA");  // a missing part and a part without "sld" are passed over
  EXPECT_EQ((*r)->pages, 3u);                     // but still count as pages

  ReadResult empty = read_pptx(deck({}), Limits{});
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->markdown, "");
  EXPECT_EQ((*empty)->pages, 1u);
}

TEST(PptxTest, Failures) {
  EXPECT_EQ(markdown(package({{"word/document.xml", "<w/>"}})), "error: the file could not be read (it isn't a PowerPoint file)");
  EXPECT_EQ(markdown(deck({"<p:sld>"})), "error: the file could not be read (its XML is damaged)");
  EXPECT_EQ(markdown("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + std::string(600, '\0')), "error: the file is password-protected");
  Limits no_time;
  no_time.timeout = std::chrono::milliseconds(0);
  EXPECT_EQ(markdown(deck({slide("")}), no_time), "error: reading the file took longer than 0 seconds");

  // 5,000,000 characters over two slides pass; one more does not.
  const std::string heading = "## Slide 1\n\n";
  const std::size_t room = 5'000'000 - 2 * heading.size() - 2;
  const std::string first(room / 2, 'a'), second(room - room / 2, 'b');
  ReadResult ok = read_pptx(deck({slide(sp(para(run(first)))), slide(sp(para(run(second))))}), Limits{});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)->markdown.size(), 5'000'000u);
  EXPECT_EQ(markdown(deck({slide(sp(para(run(first)))), slide(sp(para(run(second + "c"))))})),
            "error: the file has more text than Kelp reads at once (5000000 characters)");
}

TEST(PptxTypeTest, SniffsItsMainPart) {
  PptxType t;
  EXPECT_TRUE(t.sniff(deck({})));
  EXPECT_FALSE(t.sniff(package({{"word/document.xml", "<w/>"}})));
  EXPECT_EQ(t.format().name, "pptx");
}

}  // namespace
}  // namespace kelp_docs::types::pptx
