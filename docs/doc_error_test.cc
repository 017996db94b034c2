#include "docs/doc_error.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "docs/converted.h"
#include "docs/handler.h"
#include "docs/limits.h"

namespace kelp_docs {
namespace {

TEST(DocErrorTest, MessagesAreTheUserFacingTexts) {
  struct Case {
    DocError error;
    std::string_view message;
  };
  const Case cases[] = {
      {DocError::not_installed(), "document reading is not installed"},
      {DocError::not_pdf(), "the file is not a PDF"},
      {DocError::unknown_type(), "Kelp can't read this type of file"},
      {DocError::type_disabled("PDF"), "reading this type of file (PDF) is turned off in Kelp"},
      {DocError::not_text(), "the file isn't text"},
      {DocError::password_protected(), "the file is password-protected"},
      {DocError::unreadable("bad xref"), "the file could not be read (bad xref)"},
      {DocError::too_large(1572864, 1048576), "the file is 2 MB, more than the 1 MB allowed"},
      {DocError::too_many_pages(150, 100), "the PDF has 150 pages, more than the 100 allowed"},
      {DocError::timeout(15), "reading the file took longer than 15 seconds"},
      {DocError::unpacks_too_large(200), "the file unpacks to more than 200 MB"},
      {DocError::too_much_text(5000000), "the file has more text than Kelp reads at once (5000000 characters)"},
      {DocError::too_many_cells(1000000), "the spreadsheet has more than 1000000 filled cells"},
      {DocError::scanned_only(), "the PDF is scanned images without a text layer, which can't be read yet"},
      {DocError::pdfium_load("x.so: cannot open"), "PDFium could not be loaded: x.so: cannot open"},
  };
  std::uint8_t want_kind = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(static_cast<std::uint8_t>(c.error.kind), want_kind++);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(DocErrorTest, TooLargeRoundsBothSizesUpToWholeMebibytes) {
  EXPECT_EQ(DocError::too_large(1048577, 1048576).message(), "the file is 2 MB, more than the 1 MB allowed");
  EXPECT_EQ(DocError::too_large(1, 1048575).message(), "the file is 1 MB, more than the 1 MB allowed");
  EXPECT_EQ(DocError::too_large(0, 0).a, 0u);
}

TEST(ConvertedTest, JsonHasTheCountsInOrderAndNotTheForm) {
  Converted c{"# T", 3, 1, 2, TextForm::Csv, 1};
  EXPECT_EQ(boost::json::serialize(boost::json::value(to_json(c))),
            R"({"markdown":"# T","pages":3,"scanned_pages":1,"images_dropped":2,"unreadable_pages":1})");
}

TEST(HandlerTest, StatusAndGroupJson) {
  using handler::Status;
  auto text = [](const Status& s) { return boost::json::serialize(boost::json::value(handler::to_json(s))); };
  EXPECT_EQ(text(Status::ready()), R"({"state":"ready"})");
  EXPECT_EQ(text(Status::needs_install("pdfium-7881")), R"({"state":"needs_install","component":"pdfium-7881"})");
  EXPECT_EQ(text(Status::unavailable("no build")), R"({"state":"unavailable","reason":"no build"})");
  EXPECT_EQ(handler::group_name(handler::Group::TextAndData), "text_and_data");
  EXPECT_EQ(handler::group_name(handler::Group::Spreadsheets), "spreadsheets");
}

TEST(LimitsTest, PrintedFormNamesEveryFieldSoAnyChangeChangesIt) {
  Limits base{100, 26214400, std::chrono::seconds(15)};
  EXPECT_EQ(base.printed(), "Limits { max_pages: 100, max_bytes: 26214400, timeout: 15000ms }");
  Limits pages = base, bytes = base, time = base;
  pages.max_pages = 101;
  bytes.max_bytes += 1;
  time.timeout = std::chrono::seconds(16);
  for (const Limits& l : {pages, bytes, time}) EXPECT_NE(l.printed(), base.printed());
}

}  // namespace
}  // namespace kelp_docs
