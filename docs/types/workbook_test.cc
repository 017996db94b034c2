#include "docs/types/workbook.h"

#include <gtest/gtest.h>

#include "docs/zip_testing.h"

namespace kelp_docs::types::workbook {
namespace {

const std::string kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

TEST(WorkbookTest, SheetsWithKindsVisibilityAndParts) {
  const std::string bytes = kelp_docs::testing::package({
      {"xl/workbook.xml",
       "<x:workbook xmlns:x=\"urn:main\" xmlns:rel=\"" + kRel + "\"><x:sheets>"
       "<x:sheet name=\"A\" rel:id=\"r1\"/><x:sheet name=\"B\" state=\"hidden\" rel:id=\"r2\"/>"
       "<x:sheet name=\"C\" state=\"veryHidden\" rel:id=\"r3\"/><x:sheet name=\"D\" rel:id=\"r4\"/>"
       "<x:sheet name=\"E\" rel:id=\"r5\"/></x:sheets></x:workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id=\"r1\" Type=\"" + kRel + "/worksheet\" Target=\"worksheets/a.xml\"/>"
       "<Relationship Id=\"r2\" Type=\"" + kRel + "/chartsheet\" Target=\"/xl/chartsheets/b.xml\"/>"
       "<Relationship Id=\"r3\" Type=\"" + kRel + "/dialogsheet\" Target=\"../c.xml\"/>"
       "<Relationship Id=\"r4\" Type=\"http://schemas.microsoft.com/office/2006/relationships/xlMacrosheet\" Target=\"d.xml\"/>"
       "<Relationship Id=\"r5\" Type=\"http://purl.oclc.org/ooxml/officeDocument/relationships/worksheet\" Target=\"e.xml\"/>"
       "</Relationships>"},
      {"xl/worksheets/a.xml", "<worksheet><sheetData><row r=\"2\"><c r=\"C2\"><f>1+1</f><v>2</v></c><c r=\"D2\"><f>x</f></c>"
                              "</row></sheetData></worksheet>"},
  });
  auto book = Workbook::open(bytes);
  ASSERT_TRUE(book) << book.error().message();
  const std::vector<Sheet>& sheets = book->sheets();
  ASSERT_EQ(sheets.size(), 5u);
  struct Want {
    const char* name;
    Kind kind;
    bool hidden;
    const char* part;
  };
  const Want want[] = {{"A", Kind::Worksheet, false, "xl/worksheets/a.xml"}, {"B", Kind::Chartsheet, true, "xl/chartsheets/b.xml"},
                       {"C", Kind::Dialogsheet, true, "c.xml"},            {"D", Kind::Other, false, "xl/d.xml"},
                       {"E", Kind::Worksheet, false, "xl/e.xml"}};
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(sheets[i].name, want[i].name);
    EXPECT_EQ(sheets[i].kind, want[i].kind);
    EXPECT_EQ(sheets[i].hidden, want[i].hidden);
    EXPECT_EQ(sheets[i].part, want[i].part);
  }

  std::vector<std::string> seen;
  auto r = book->cells(sheets[0], [&](std::uint32_t row, std::uint32_t col, const Cell& value, bool formula) {
    seen.push_back(std::to_string(row) + "," + std::to_string(col) + (formula ? " f" : "") +
                   (value.type == Cell::Type::Float ? " " + std::to_string(static_cast<int>(value.number)) : " empty"));
    return true;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(seen, (std::vector<std::string>{"1,2 f 2", "1,3 f empty"}));
  // A walk can be stopped; a sheet whose part is missing is not a valid workbook.
  int calls = 0;
  EXPECT_TRUE(book->cells(sheets[0], [&](std::uint32_t, std::uint32_t, const Cell&, bool) { return ++calls < 1; }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(book->cells(sheets[4], [](std::uint32_t, std::uint32_t, const Cell&, bool) { return true; }).error().message(),
            "the file could not be read (it isn't a valid Excel file)");
}

}  // namespace
}  // namespace kelp_docs::types::workbook
