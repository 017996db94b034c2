#pragma once
// Excel workbooks as text: a workbook of one worksheet becomes CSV, a workbook of several becomes
// Markdown with a section and a table per sheet. The package's parts are unpacked once under the
// unpacking budgets before the workbook reader parses anything; a workbook of more than a million
// filled cells is refused before its text exists.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docs/formats.h"
#include "docs/handler.h"
#include "docs/types/package_type.h"
#include "docs/types/workbook.h"

namespace kelp_docs::types::xlsx {

inline constexpr std::string_view kMainPart = "xl/workbook.xml";
inline constexpr std::size_t kMaxCells = 1'000'000;

ReadResult read_xlsx(std::string_view bytes, const Limits& limits);

// One typed cell as text: integers and whole numbers below 10^15 without a fraction, other numbers
// in their shortest form without an exponent, "TRUE"/"FALSE", dates "2024-03-01", times
// "09:30:00", both "2024-03-01 09:30:00", durations as hours:minutes:seconds, error codes and
// strings as they stand.
std::string cell(const workbook::Cell& c, bool date1904);

// The rows of one sheet's area after trimming: all of `width` columns, each row holding its
// non-empty cells by column, in order, their texts kept one after another in `text`.
struct Rows {
  struct Cell {
    std::uint32_t col = 0;
    std::uint32_t at = 0, size = 0;  // in `text`
  };
  std::size_t width = 0;
  std::string text;
  std::vector<std::vector<Cell>> rows;

  std::string_view of(const Cell& c) const { return std::string_view(text).substr(c.at, c.size); }
};

// Rows of cell texts, padded to the width, as a Markdown table (the first row is the header).
std::string table(const Rows& rows);
// Rows as CSV: cells quoted only when they hold a line end, a quote or a comma; every row ends
// with a line feed.
std::string csv(const Rows& rows);

// Stateless.
class XlsxType final : public PackageType {
 public:
  XlsxType() : PackageType(XLSX, handler::Group::Spreadsheets, kMainPart, read_xlsx) {}
};

}  // namespace kelp_docs::types::xlsx
