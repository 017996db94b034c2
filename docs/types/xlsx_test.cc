#include "docs/types/xlsx.h"

#include <gtest/gtest.h>

#include "docs/generated_testing.h"
#include "docs/types/xml_reader.h"
#include "docs/zip_testing.h"

namespace kelp_docs::types::xlsx {
namespace {

using kelp_docs::testing::ZipEntry;
using workbook::Cell;

const std::string kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const std::string kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

struct SheetParts {
  std::string name;
  std::string data;  // the content of sheetData
  std::string state = "visible";
  std::string kind = "worksheet";
};

struct BookParts {
  std::vector<SheetParts> sheets;
  std::string strings = {};  // the content of sst, when not empty
  std::string styles = {};   // the content of styleSheet, when not empty
  bool date1904 = false;
};

// A workbook package; sheet parts are stored, not deflated, so that big sheets build quickly.
std::string book(const BookParts& workbook) {
  std::string sheets, rels = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  std::vector<ZipEntry> parts;
  for (std::size_t i = 0; i < workbook.sheets.size(); ++i) {
    const SheetParts& s = workbook.sheets[i];
    const std::string n = std::to_string(i + 1);
    sheets += "<sheet name=\"" + s.name + "\" sheetId=\"" + n + "\" state=\"" + s.state + "\" r:id=\"rId" + n + "\"/>";
    const std::string part = s.kind + "s/sheet" + n + ".xml";
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + kRel + "/" + s.kind + "\" Target=\"" + part + "\"/>";
    parts.push_back(ZipEntry{"xl/" + part,
                             "<" + s.kind + " xmlns=\"" + kMain + "\"><sheetData>" + s.data + "</sheetData></" + s.kind + ">", 0});
  }
  rels += "<Relationship Id=\"rS\" Type=\"" + kRel + "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
  rels += "<Relationship Id=\"rY\" Type=\"" + kRel + "/styles\" Target=\"/xl/styles.xml\"/></Relationships>";
  parts.push_back(ZipEntry{"xl/workbook.xml", "<workbook xmlns=\"" + kMain + "\" xmlns:r=\"" + kRel + "\"><workbookPr" +
                                                  (workbook.date1904 ? " date1904=\"1\"" : "") + "/><sheets>" + sheets +
                                                  "</sheets></workbook>"});
  parts.push_back(ZipEntry{"xl/_rels/workbook.xml.rels", rels});
  if (!workbook.strings.empty()) parts.push_back(ZipEntry{"xl/sharedStrings.xml", "<sst xmlns=\"" + kMain + "\">" + workbook.strings + "</sst>"});
  if (!workbook.styles.empty()) parts.push_back(ZipEntry{"xl/styles.xml", "<styleSheet xmlns=\"" + kMain + "\">" + workbook.styles + "</styleSheet>"});
  return kelp_docs::testing::zip(parts);
}

std::string c(std::string_view ref, std::string_view v, std::string_view t = {}, std::string_view s = {}) {
  std::string out = "<c r=\"" + std::string(ref) + "\"";
  if (!t.empty()) out += " t=\"" + std::string(t) + "\"";
  if (!s.empty()) out += " s=\"" + std::string(s) + "\"";
  return out + "><v>" + std::string(v) + "</v></c>";
}
std::string row(std::string_view r, std::string_view cells) { return "<row r=\"" + std::string(r) + "\">" + std::string(cells) + "</row>"; }

std::string text(const std::string& bytes, const Limits& limits = {}) {
  ReadResult r = read_xlsx(bytes, limits);
  if (!r) return "error: " + r.error().message();
  return (*r)->markdown;
}

TEST(XlsxGoldenTest, WorkbooksMadeByOpenpyxl) {
  ReadResult one = read_xlsx(kelp_docs::testing::office("single.xlsx"), Limits{});
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ((*one)->markdown, "a,b\n1,2\n\"Smith, Ann\",\"say \"\"hi\"\"\"\n");
  EXPECT_EQ((*one)->form, TextForm::Csv);
  EXPECT_EQ((*one)->pages, 1u);

  ReadResult many = read_xlsx(kelp_docs::testing::office("book.xlsx"), Limits{});
  ASSERT_TRUE(many) << many.error().message();
  EXPECT_EQ((*many)->markdown,
            "Note: 1 formula result wasn't saved in the file, so its cell is empty.\n\n"
            "## Data\n\n"
            "| Name |  | Count | Ratio | Paid | Day | Noon | When | Took | Error |\n"
            "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |\n"
            "| Ann \\| Jr. |  | 3 | 0.1 | TRUE | 2024-03-01 | 12:00:00 | 2024-03-01 09:30:00 | 36:00:00 | #N/A |\n"
            "| line1<br>line2 |  | 1000000000000000 | 12345.678 | FALSE |  |  |  |  | #DIV/0! |\n"
            "|  |  |  |  |  |  |  |  |  |  |\n"
            "| Sum |  |  |  |  |  |  |  |  |  |\n\n"
            "## Secret (hidden)\n\n"
            "| pin | 4321 |\n"
            "| --- | --- |\n\n"
            "## Empty\n\n"
            "(empty)\n\n"
            "## Chart data\n\n"
            "| 1 |\n"
            "| --- |\n"
            "| 2 |");
  EXPECT_EQ((*many)->form, TextForm::Markdown);
  EXPECT_EQ((*many)->pages, 4u);  // the chart sheet is no page
}

TEST(XlsxCellTest, Forms) {
  auto num = [](double v) {
    Cell c;
    c.type = Cell::Type::Float;
    c.number = v;
    return cell(c, false);
  };
  EXPECT_EQ(num(1.0), "1");
  EXPECT_EQ(num(-3.0), "-3");
  EXPECT_EQ(num(1e15), "1000000000000000");
  EXPECT_EQ(num(1e20), "100000000000000000000");
  EXPECT_EQ(num(1e23), "1" + std::string(23, '0'));  // its double is 99999999999999991611392
  EXPECT_EQ(num(-2.5e-5), "-0.000025");
  EXPECT_EQ(num(1234567890123456.5), "1234567890123456.5");
  EXPECT_EQ(num(0.1), "0.1");
  EXPECT_EQ(num(12345.678), "12345.678");
  EXPECT_EQ(num(1e-7), "0.0000001");
  EXPECT_EQ(num(-0.0), "0");

  auto date = [](double serial, bool duration = false, bool date1904 = false) {
    Cell c;
    c.type = Cell::Type::DateTime;
    c.number = serial;
    c.duration = duration;
    return cell(c, date1904);
  };
  EXPECT_EQ(date(45352), "2024-03-01");
  EXPECT_EQ(date(45352.395833333336), "2024-03-01 09:30:00");
  EXPECT_EQ(date(0.5), "12:00:00");
  EXPECT_EQ(date(0.99999999), "23:59:59");      // milliseconds are not written
  EXPECT_EQ(date(0.9999999999), "1900-01-01");  // rounds to midnight of day 1
  EXPECT_EQ(date(1), "1900-01-01");
  EXPECT_EQ(date(59), "1900-02-28");
  EXPECT_EQ(date(60), "1900-02-29");  // the day the 1900 system counts
  EXPECT_EQ(date(61), "1900-03-01");
  EXPECT_EQ(date(0, false, true), "1904-01-01");
  EXPECT_EQ(date(2958465), "9999-12-31");
  EXPECT_EQ(date(3e6), "3000000");   // past the year 9999: the number
  EXPECT_EQ(date(-1), "-1");
  EXPECT_EQ(date(1.5, true), "36:00:00");
  EXPECT_EQ(date(0.00001, true), "0:00:01");  // 0.864 s rounds up
  EXPECT_EQ(date(-0.5, true), "-12:00:00");
  EXPECT_EQ(date(1e300, true), "1" + std::string(300, '0'));

  Cell b;
  b.type = Cell::Type::Bool;
  EXPECT_EQ(cell(b, false), "FALSE");
  b.boolean = true;
  EXPECT_EQ(cell(b, false), "TRUE");
  Cell i;
  i.type = Cell::Type::Int;
  i.integer = -42;
  EXPECT_EQ(cell(i, false), "-42");
  Cell e;
  e.type = Cell::Type::Error;
  e.text = "#SPILL!";
  EXPECT_EQ(cell(e, false), "#SPILL!");
  EXPECT_EQ(cell(Cell{}, false), "");
}

TEST(XlsxFormatTest, DatesAndDurationsByFormat) {
  using workbook::FormatKind;
  struct Case {
    const char* code;
    FormatKind kind;
  };
  const Case cases[] = {
      {"yyyy-mm-dd", FormatKind::Date},     {"[h]:mm:ss", FormatKind::Duration}, {"[mm]:ss", FormatKind::Duration},
      {"0.00", FormatKind::Number},         {"General", FormatKind::Number},     {"\"day\"0", FormatKind::Number},
      {"[Red]0.00", FormatKind::Number},    {"[$-409]mmm d", FormatKind::Date},  {"\\d0", FormatKind::Number},
      {"0.00_);(0.00)", FormatKind::Number}, {"mm:ss", FormatKind::Date},        {"# ?/?", FormatKind::Number},
      {"0;[h]:mm", FormatKind::Number},
  };
  for (const Case& k : cases) EXPECT_EQ(workbook::format_kind(k.code), k.kind) << k.code;
  EXPECT_EQ(workbook::builtin_format_kind(14), FormatKind::Date);
  EXPECT_EQ(workbook::builtin_format_kind(22), FormatKind::Date);
  EXPECT_EQ(workbook::builtin_format_kind(46), FormatKind::Duration);
  EXPECT_EQ(workbook::builtin_format_kind(2), FormatKind::Number);
}

TEST(XlsxTest, OneSheetIsCsv) {
  const std::string bytes = book({{{"S", row("1", c("A1", "a", "str") + c("B1", "b", "str")) + row("2", c("A2", "1") + c("B2", "2"))}}});
  ReadResult r = read_xlsx(bytes, Limits{});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->markdown, "a,b\n1,2\n");
  EXPECT_EQ((*r)->form, TextForm::Csv);
  EXPECT_EQ((*r)->pages, 1u);
  // A second, empty worksheet makes it Markdown.
  EXPECT_EQ(text(book({{{"S", row("1", c("A1", "a", "str"))}, {"T", ""}}})), "## S\n\n| a |\n| --- |\n\n## T\n\n(empty)");
  EXPECT_EQ(text(book({{{"S", ""}}})), "");
}

TEST(XlsxTest, TrimmingTheArea) {
  // Data from B3; C empty inside; three empty rows become one; nothing after the last filled row
  // and column is kept.
  const std::string data = row("3", c("B3", "a", "str") + c("D3", "b", "str")) + row("4", c("D4", "1")) +
                           row("8", c("B8", "end", "str")) + row("9", "<c r=\"F9\" s=\"1\"/>");
  EXPECT_EQ(text(book({{{"S", data}}})), "a,,b\n,,1\n,,\nend,,\n");
  EXPECT_EQ(text(book({{{"S", data}, {"T", ""}}})),
            "## S\n\n| a |  | b |\n| --- | --- | --- |\n|  |  | 1 |\n|  |  |  |\n| end |  |  |\n\n## T\n\n(empty)");
}

TEST(XlsxTest, CellKinds) {
  const std::string strings =
      "<si><t>plain</t></si><si><r><t>rich </t></r><r><rPr/><t>text</t></r><rPh><t>\xE3\x81\x8B</t></rPh></si><si><t/></si>";
  const std::string styles =
      "<numFmts><numFmt numFmtId=\"164\" formatCode=\"d/m/yy\"/><numFmt numFmtId=\"165\" formatCode=\"[h]:mm\"/></numFmts>"
      "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"164\"/><xf numFmtId=\"165\"/><xf numFmtId=\"14\"/></cellXfs>"
      "<dxfs><dxf><numFmt numFmtId=\"164\" formatCode=\"0.0\"/></dxf></dxfs>";
  const std::string data =
      row("1", c("A1", "0", "s") + c("B1", "1", "s") + c("C1", "2", "s") + c("D1", "45352", "", "1") + c("E1", "1.5", "", "2") +
                   c("F1", "45352", "", "3") + c("G1", "2024-03-01T09:30:00", "d") + c("H1", "PT1H", "d") +
                   "<c r=\"I1\" t=\"inlineStr\"><is><r><t>in</t></r><r><t>line</t></r></is></c>" + c("J1", "7", "", "9") +
                   "<c r=\"K1\" t=\"str\"><f>A1&amp;B1</f><v>computed</v></c>" + c("L1", "true", "b"));
  EXPECT_EQ(text(book({{{"S", data}}, strings, styles})),
            "plain,rich text,,2024-03-01,36:00:00,2024-03-01,2024-03-01T09:30:00,PT1H,inline,7,computed,TRUE\n");
  // In the 1904 system the same serial is four years later.
  EXPECT_EQ(text(book({{{"S", row("1", c("A1", "0", "", "1"))}}, "", styles, true})), "1904-01-01\n");
  // Cells without references follow each other.
  EXPECT_EQ(text(book({{{"S", "<row><c><v>1</v></c><c><v>2</v></c></row><row><c t=\"str\"><v>x</v></c></row>"}}})), "1,2\nx,\n");
}

TEST(XlsxTest, FormulaNotesHiddenAndChartSheets) {
  const std::string unsaved = row("1", c("A1", "1") + "<c r=\"B1\"><f>A1*2</f></c>" + "<c r=\"C1\"><f>A1*3</f><v></v></c>");
  const std::string saved = row("1", "<c r=\"A1\"><f>1+1</f><v>2</v></c>");
  EXPECT_EQ(text(book({{{"S", unsaved}}})), "1\n");  // one sheet: no note
  EXPECT_EQ(text(book({{{"S", unsaved}, {"Hid", saved, "veryHidden"}, {"Chart", "", "visible", "chartsheet"}}})),
            "Note: 2 formula results weren't saved in the file, so those cells are empty.\n\n"
            "## S\n\n| 1 |\n| --- |\n\n## Hid (hidden)\n\n| 2 |\n| --- |");
  ReadResult r = read_xlsx(book({{{"S", saved}, {"Chart", "", "visible", "chartsheet"}}}), Limits{});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->markdown, "2\n");  // the chart sheet is left out, so this is one sheet
  EXPECT_EQ((*r)->pages, 1u);
}

TEST(XlsxTest, CellLimit) {
  // 1,000 rows of 1,000 cells without references, in two sheets.
  auto rows = [](int count) {
    std::string one = "<row>";
    for (int i = 0; i < 1000; ++i) one += "<c><v>1</v></c>";
    one += "</row>";
    std::string out;
    out.reserve(one.size() * static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) out += one;
    return out;
  };
  // The count is the subject, not the time: a million cells take long under the sanitizers on a
  // busy machine, so the reading time is not what stops them here.
  Limits patient;
  patient.timeout = std::chrono::minutes(5);
  const std::string exact = book({{{"A", rows(600)}, {"B", rows(400)}}});
  ReadResult ok = read_xlsx(exact, patient);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)->pages, 2u);
  const std::string over = book({{{"A", rows(600)}, {"B", rows(400) + "<row><c><v>1</v></c></row>"}}});
  ReadResult refused = read_xlsx(over, patient);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the spreadsheet has more than 1000000 filled cells");
}

TEST(XlsxTest, TextLimit) {
  // A CSV of exactly 5,000,000 characters (with its line feed) passes; one more does not.
  const std::string exact = book({{{"S", row("1", "<c t=\"inlineStr\"><is><t>" + std::string(4'999'999, 'a') + "</t></is></c>")}}});
  ReadResult ok = read_xlsx(exact, Limits{});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)->markdown.size(), 5'000'000u);
  EXPECT_EQ(text(book({{{"S", row("1", "<c t=\"inlineStr\"><is><t>" + std::string(5'000'000, 'a') + "</t></is></c>")}}})),
            "error: the file has more text than Kelp reads at once (5000000 characters)");
  // Two far corners and many rows: the padded area alone is over the limit, refused at once.
  std::string spread = row("1", c("A1", "1") + c("XFD1", "1"));
  for (int r = 2; r <= 400; ++r) spread += row(std::to_string(r), c("A" + std::to_string(r), "1"));
  EXPECT_EQ(text(book({{{"S", spread}}})), "error: the file has more text than Kelp reads at once (5000000 characters)");
  // One long shared string in many cells: refused without copying it into each.
  std::string repeated = "<row>";
  for (int i = 0; i < 20000; ++i) repeated += "<c t=\"s\"><v>0</v></c>";
  repeated += "</row>";
  EXPECT_EQ(text(book({{{"S", repeated}, {"T", ""}}, "<si><t>" + std::string(1 << 20, 'x') + "</t></si>"})),
            "error: the file has more text than Kelp reads at once (5000000 characters)");
  // Spaces around a table cell do not count, as the table trims them.
  EXPECT_TRUE(read_xlsx(book({{{"S", row("1", "<c t=\"inlineStr\"><is><t>x" + std::string(6'000'000, ' ') + "</t></is></c>")},
                               {"T", ""}}}),
                        Limits{}));
}

// Parts of nested tags a few bytes each: the reader stops past its depth limit, so that such a
// part costs no more than its size, in a sheet or in the shared strings alike.
TEST(XlsxTest, DeeplyNestedPartsAreRefused) {
  std::string deep;
  for (int i = 0; i < 200'000; ++i) deep += "<a>";
  for (int i = 0; i < 200'000; ++i) deep += "</a>";
  const std::string error = "error: the file could not be read (it isn't a valid Excel file)";
  EXPECT_EQ(text(book({{{"S", deep}}})), error);
  EXPECT_EQ(text(book({{{"S", row("1", c("A1", "0", "s"))}}, "<si>" + deep + "</si>"})), error);
  std::string fits;
  for (std::size_t i = 0; i + 3 < xml::kMaxDepth; ++i) fits += "<a>";  // under worksheet and sheetData
  for (std::size_t i = 0; i + 3 < xml::kMaxDepth; ++i) fits += "</a>";
  EXPECT_EQ(text(book({{{"S", fits + row("1", c("A1", "7"))}}})), "7\n");
}

TEST(XlsxTest, Failures) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"a Word file", kelp_docs::testing::package({{"word/document.xml", "<w/>"}}),
       "the file could not be read (it isn't an Excel file)"},
      {"damaged workbook part", kelp_docs::testing::package({{"xl/workbook.xml", "<workbook>"}}),
       "the file could not be read (it isn't a valid Excel file)"},
      {"string index out of range", book({{{"S", row("1", c("A1", "5", "s"))}}, "<si><t>x</t></si>"}),
       "the file could not be read (it isn't a valid Excel file)"},
      {"number that does not parse", book({{{"S", row("1", c("A1", "1,5"))}}}),
       "the file could not be read (it isn't a valid Excel file)"},
      {"bad reference", book({{{"S", row("1", c("A0", "1"))}}}), "the file could not be read (it isn't a valid Excel file)"},
      {"missing sheet part", kelp_docs::testing::package(
                                 {{"xl/workbook.xml", "<workbook xmlns:r=\"" + kRel + "\"><sheets><sheet name=\"S\" r:id=\"r1\"/></sheets></workbook>"},
                                  {"xl/_rels/workbook.xml.rels",
                                   "<Relationships><Relationship Id=\"r1\" Type=\"" + kRel + "/worksheet\" Target=\"gone.xml\"/></Relationships>"}}),
       "the file could not be read (it isn't a valid Excel file)"},
      {"a damaged part, found before the workbook is read",
       [] {
         ZipEntry bad{"xl/media/x.bin", "data"};
         bad.crc = 7;
         return kelp_docs::testing::zip({ZipEntry{"xl/workbook.xml", "<workbook/>"}, bad});
       }(),
       "the file could not be read (a part of it is damaged)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(text(k.bytes), "error: " + k.message);
  }
  Limits no_time;
  no_time.timeout = std::chrono::milliseconds(0);
  EXPECT_EQ(text(book({{{"S", ""}}}), no_time), "error: reading the file took longer than 0 seconds");
}

TEST(XlsxTest, BombIsRefusedBeforeTheWorkbookIsRead) {
  const std::string bytes = kelp_docs::testing::zip({ZipEntry{"xl/workbook.xml", "<workbook/>"},
                                                     kelp_docs::testing::zeros_entry("xl/worksheets/sheet1.xml", 1ull << 32 >> 1)});
  EXPECT_EQ(text(bytes), "error: the file unpacks to more than 200 MB");
}

TEST(XlsxTypeTest, SniffsItsMainPart) {
  XlsxType t;
  EXPECT_TRUE(t.sniff(book({})));
  EXPECT_FALSE(t.sniff(kelp_docs::testing::package({{"ppt/presentation.xml", "<p/>"}})));
  EXPECT_EQ(t.format().name, "xlsx");
  EXPECT_EQ(t.group(), handler::Group::Spreadsheets);
}

}  // namespace
}  // namespace kelp_docs::types::xlsx
