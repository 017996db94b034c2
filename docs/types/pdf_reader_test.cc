#include "docs/types/pdf_reader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "docs/layout.h"
#include "docs/pdf_testing.h"
#include "testing/pdfium_standin.h"

namespace kelp_docs::types::pdf {
namespace {

namespace standin = kelp_testing::standin;
using namespace std::chrono_literals;

const Limits kLimits{100, 25ull << 20, 15s};

ReadResult read_with(const std::shared_ptr<const pdfium::Engine>& engine, std::string_view bytes,
                     const Limits& limits = kLimits) {
  return PdfReader(engine).read(bytes, limits);
}

int standin_pages_loaded() {
  void* lib = ::dlopen(testing::kStandinPath.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  auto f = reinterpret_cast<int (*)()>(::dlsym(lib, "kelp_standin_pages_loaded"));
  ::dlclose(lib);
  return f();
}

standin::Page text_page(std::initializer_list<std::string_view> lines) {
  standin::Page p;
  float y = 700;
  for (std::string_view l : lines) {
    standin::add_text(p, l, 72, y, 10);
    y -= 14;
  }
  return p;
}

TEST(PdfMarkerTest, MarkerWhollyWithinTheFirst1024Bytes) {
  struct Case {
    std::size_t offset;
    bool found;
  };
  for (const Case& c : {Case{0, true}, Case{1019, true}, Case{1020, false}, Case{1030, false}}) {
    SCOPED_TRACE(c.offset);
    std::string bytes(c.offset, 'x');
    bytes += "%PDF-1.7\n" + std::string(2000, 'y');
    EXPECT_EQ(has_pdf_marker(bytes), c.found);
  }
  EXPECT_FALSE(has_pdf_marker("%PDF"));
  EXPECT_TRUE(has_pdf_marker("%PDF-"));
  EXPECT_FALSE(has_pdf_marker(""));
}

// ---- through the stand-in library: exact glyphs and engine failures --------------------------

TEST(PdfReaderStandinTest, LayoutRulesEndToEnd) {
  std::vector<standin::Page> pages;
  for (int i = 1; i <= 3; ++i) {
    standin::Page p;
    standin::add_text(p, "ACME Corp Annual Report", 72, 760, 9);
    standin::add_text(p, "Results", 72, 700, 18);
    standin::add_text(p, "Sales grew in every exam-", 72, 670, 10);
    standin::add_text(p, "ple region we checked.", 72, 656, 10);
    standin::add_text(p, "- north", 72, 620, 10);
    standin::add_text(p, "- south", 72, 606, 10);
    standin::add_text(p, "Page " + std::to_string(i) + " of 3", 280, 30, 9);
    pages.push_back(p);
  }
  ReadResult r = read_with(testing::standin(), standin::document(pages));
  ASSERT_TRUE(r) << r.error().message();
  const std::string page = "# Results\n\nSales grew in every example region we checked.\n\n- north\n- south";
  EXPECT_EQ((*r)->markdown, page + "\n\n---\n\n" + page + "\n\n---\n\n" + page);
  EXPECT_EQ((*r)->pages, 3u);
  EXPECT_EQ((*r)->form, TextForm::Markdown);
}

TEST(PdfReaderStandinTest, CharactersKeptSkippedAndReplaced) {
  standin::Page p;
  auto add = [&](std::uint32_t code, float x, std::string flags = "") {
    p.chars.push_back({code, x, 708, x + 5, 698, x, 700, 10, 1, std::move(flags)});
  };
  add('a', 0);
  add(0x01, 5);      // control: skipped
  add(0x85, 5);      // C1 control: skipped
  add(0xD800, 5);    // surrogate: skipped
  add(0x110000, 5);  // beyond Unicode: skipped
  add('b', 5, "nobox");  // no box: skipped
  add('c', 5);
  add(0xAD, 10, "hyphen");          // a flagged hyphen becomes "-"
  add(0xA0, 15, "hyphen-unknown");  // unknown flag: kept as it is (white space here)
  add('d', 20);
  ReadResult r = read_with(testing::standin(), standin::document({p}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->markdown, "ac- d");
}

TEST(PdfReaderStandinTest, BoxesAreNormalisedAndMissingOriginOrMatrixHaveTheirFallbacks) {
  // Two characters 7 points apart vertically: on one line only when the second one's baseline
  // falls back to its box bottom (698 -> the same line as 700 within 0.7 x 10).
  standin::Page p;
  p.chars.push_back({'a', 5, 698, 0, 708, 0, 700, 10, 1, ""});        // box given right-to-left, upside down
  p.chars.push_back({'b', 5, 708, 10, 698, 5, 600, 10, 1, "noorigin"});  // origin far away, but unread
  ReadResult r = read_with(testing::standin(), standin::document({p}));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->markdown, "ab");

  // No matrix: size 0, so the 5-point gap is more than 1.2 x 1 and becomes a tab.
  standin::Page q;
  q.chars.push_back({'a', 0, 708, 5, 698, 0, 700, 10, 1, "nomatrix"});
  q.chars.push_back({'b', 10, 708, 15, 698, 10, 700, 10, 1, "nomatrix"});
  r = read_with(testing::standin(), standin::document({q}));
  EXPECT_EQ((*r)->markdown, "a\tb");
}

TEST(PdfReaderStandinTest, APageTheEngineCannotLoadIsMarkedAndCounted) {
  std::vector<standin::Page> pages{text_page({"one"}), text_page({"two"}), text_page({"three"}), text_page({"four"}),
                                   text_page({"five"})};
  pages[2].options = "unloadable";
  ReadResult r = read_with(testing::standin(), standin::document(pages));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->markdown, "one\n\n---\n\ntwo\n\n---\n\n" + std::string(layout::kUnreadableNote) +
                                "\n\n---\n\nfour\n\n---\n\nfive");
  EXPECT_EQ((*r)->pages, 5u);
  EXPECT_EQ((*r)->unreadable_pages, 1u);
}

TEST(PdfReaderStandinTest, EngineFailures) {
  struct Case {
    std::string name;
    std::string bytes;
    DocError error;
  };
  std::vector<standin::Page> notext{text_page({"one"}), text_page({"two"})};
  notext[1].options = "notext";
  const Case cases[] = {
      {"password", standin::document({}, 4), DocError::password_protected()},
      {"security handler", standin::document({}, 5), DocError::password_protected()},
      {"format", standin::document({}, 3), DocError::unreadable("damaged or not a PDF")},
      {"unknown", standin::document({}, 1), DocError::unreadable("unknown error")},
      {"no text page", standin::document(notext), DocError::unreadable("no text layer on page 2")},
      {"not a PDF", "hello, world", DocError::not_pdf()},
      {"four bytes", "%PDF", DocError::not_pdf()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult r = read_with(testing::standin(), c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(PdfReaderStandinTest, LimitsOfSizePagesAndTime) {
  const std::vector<standin::Page> many(150, text_page({"x"}));
  const std::string doc = standin::document(many);

  ReadResult r = read_with(testing::standin(), doc, {100, 25ull << 20, 15s});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the PDF has 150 pages, more than the 100 allowed");
  EXPECT_EQ(standin_pages_loaded(), 0);  // refused before any page was opened
  EXPECT_TRUE(read_with(testing::standin(), doc, {150, 25ull << 20, 15s}));
  EXPECT_EQ(standin_pages_loaded(), 150);

  r = read_with(testing::standin(), doc, {150, doc.size() - 1, 15s});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DocErrorKind::TooLarge);
  EXPECT_TRUE(read_with(testing::standin(), doc, {150, doc.size(), 15s}));

  // The time limit is looked at before each page: a slow first page fails the second.
  std::vector<standin::Page> slow{text_page({"a"}), text_page({"b"})};
  slow[0].options = "delay=30";
  r = read_with(testing::standin(), standin::document(slow), {100, 25ull << 20, 10ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DocError::timeout(0));
  slow.pop_back();  // after the last page nothing is checked
  EXPECT_TRUE(read_with(testing::standin(), standin::document(slow), {100, 25ull << 20, 10ms}));
}

TEST(PdfReaderStandinTest, ScannedPagesAndEmptyDocuments) {
  standin::Page scanned;
  scanned.images = 1;
  ReadResult r = read_with(testing::standin(), standin::document({scanned, scanned}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the PDF is scanned images without a text layer, which can't be read yet");

  r = read_with(testing::standin(), standin::document({text_page({"text here"}), scanned}));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->scanned_pages, 1u);

  r = read_with(testing::standin(), standin::document({}));
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, (Converted{"", 0, 0, 0, TextForm::Markdown, 0}));
}

// ---- through the real PDFium, on PDFs made with reportlab -----------------------------------

class PdfReaderRealTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing::real()) << "no PDFium at " << testing::real_path() << ": run scripts/install-deps.sh"; }
};

TEST_F(PdfReaderRealTest, ReadsTextIntoMarkdown) {
  ReadResult r = read_with(testing::real(), testing::pdf("text.pdf"));
  ASSERT_TRUE(r) << r.error().message();
  const std::string& md = (*r)->markdown;
  EXPECT_EQ((*r)->pages, 2u);
  EXPECT_TRUE(md.starts_with("# Quarterly Report\n\n")) << md;
  for (std::string_view want : {"alice@example.com", "example of the figures", "Jean-Paul", "2019-2020",
                                "- first point\n- second point", "\n\n---\n\n# Second Page", "+44 20 7946 0958"})
    EXPECT_NE(md.find(want), std::string::npos) << want << " in\n" << md;
  EXPECT_EQ(md.find("Page 1 of 2"), std::string::npos) << md;
}

TEST_F(PdfReaderRealTest, PasswordScannedAndPageLimits) {
  ReadResult r = read_with(testing::real(), testing::pdf("password.pdf"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the file is password-protected");

  r = read_with(testing::real(), testing::pdf("scanned.pdf"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DocErrorKind::ScannedOnly);

  r = read_with(testing::real(), testing::pdf("mixed.pdf"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->pages, 3u);
  EXPECT_EQ((*r)->scanned_pages, 1u);
  EXPECT_EQ((*r)->images_dropped, 2u);

  r = read_with(testing::real(), testing::pdf("150-pages.pdf"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DocError::too_many_pages(150, 100));
  r = read_with(testing::real(), testing::pdf("150-pages.pdf"), {150, 25ull << 20, 60s});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->pages, 150u);
}

TEST_F(PdfReaderRealTest, BadInputGivesAnErrorOrABoundedResult) {
  // 10,000 empty pages: every page read, the text only page breaks.
  ReadResult r = read_with(testing::real(), testing::pdf("empty-10000.pdf"), {10000, 25ull << 20, 60s});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->pages, 10000u);
  EXPECT_EQ((*r)->markdown.size(), 9999 * layout::kPageBreak.size());

  r = read_with(testing::real(), testing::pdf("zero-pages.pdf"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(**r, (Converted{"", 0, 0, 0, TextForm::Markdown, 0}));

  // Truncated at every tenth of its length: an error, or whatever text survived.
  const std::string whole = testing::pdf("text.pdf");
  for (std::size_t tenth = 1; tenth < 10; ++tenth) {
    SCOPED_TRACE(tenth);
    r = read_with(testing::real(), std::string_view(whole).substr(0, whole.size() * tenth / 10));
    if (!r) EXPECT_TRUE(r.error().kind == DocErrorKind::Unreadable || r.error().kind == DocErrorKind::NotPdf);
    else EXPECT_LE((*r)->markdown.size(), whole.size());
  }

  // Junk before the marker within the first 1,024 bytes is accepted; beyond, it is not a PDF.
  r = read_with(testing::real(), std::string(10, '\n') + whole);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE((*r)->markdown.find("Quarterly Report"), std::string::npos);
  r = read_with(testing::real(), std::string(1030, ' ') + whole);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DocError::not_pdf());
}

TEST_F(PdfReaderRealTest, APageOf200000GlyphsIsReadWholeInOrder) {
  // 400 lines of 500 tiny fixed-width letters on one page: every letter, in order, and only
  // white space between them.
  ReadResult r = read_with(testing::real(), testing::pdf("200000-glyphs.pdf"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->pages, 1u);
  const std::string& md = (*r)->markdown;
  std::string line;
  for (int i = 0; i < 50; ++i) line += "abcdefghij";
  std::string want;
  for (int i = 0; i < 400; ++i) want += line;
  std::string letters;
  for (char c : md)
    if (c != ' ' && c != '\t' && c != '\n') letters += c;
  ASSERT_EQ(letters.size(), want.size()) << md.substr(0, 1000);
  const auto diff = std::mismatch(letters.begin(), letters.end(), want.begin());
  EXPECT_EQ(diff.first, letters.end()) << "letter " << diff.first - letters.begin();
  EXPECT_LE(md.size(), want.size() + 2 * 400);  // at most a paragraph break between lines
}

}  // namespace
}  // namespace kelp_docs::types::pdf
