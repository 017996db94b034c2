#pragma once
// A spreadsheet workbook reader for SpreadsheetML packages: the sheet list with each sheet's kind
// and visibility, and each worksheet's cells streamed as typed values (numbers, strings, booleans,
// dates and durations told apart by their number formats, error codes) with whether a formula
// stands in them. It opens the package itself and keeps it, so the unpacking budgets bound all it
// inflates.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "docs/doc_error.h"
#include "platform/expected.h"

namespace kelp_docs::types::workbook {

enum class Kind { Worksheet, Chartsheet, Dialogsheet, Other };

struct Sheet {
  std::string name;
  Kind kind = Kind::Worksheet;
  bool hidden = false;  // hidden or very hidden
  std::string part;     // its part in the package
};

// A serial date converted under the workbook's date system.
struct DateTime {
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};

struct Cell {
  enum class Type : std::uint8_t { Empty, Int, Float, String, Bool, DateTime, DateTimeIso, DurationIso, Error };
  Type type = Type::Empty;
  std::int64_t integer = 0;
  double number = 0;      // Float; DateTime: the serial value
  bool boolean = false;
  bool duration = false;  // DateTime: its format counts time, not a moment
  std::string_view text;  // String, the ISO texts, Error; valid during the visit only
};

// Called for every cell that holds a value or a formula, in the order of the sheet's part; rows
// and columns count from 0. Returning false stops the walk.
using Visit = std::function<bool(std::uint32_t row, std::uint32_t col, const Cell& value, bool formula)>;

class Workbook {
 public:
  // Unreadable "it isn't a valid Excel file" when the workbook part, its relationships, the shared
  // strings or the styles cannot be read; package errors pass through.
  static kelp::expected<Workbook, DocError> open(std::string_view bytes);
  Workbook(Workbook&&) noexcept;
  Workbook& operator=(Workbook&&) noexcept;
  ~Workbook();

  // In workbook order, every kind.
  const std::vector<Sheet>& sheets() const;
  // Unreadable "it isn't a valid Excel file" when the part is missing or malformed, or a cell
  // cannot be typed (a string index out of range, a number that does not parse).
  // Not const: what it unpacks counts against the package's budgets.
  kelp::expected<void, DocError> cells(const Sheet& sheet, const Visit& visit);
  // Whether serial dates count from 1904 rather than 1900.
  bool date1904() const;

 private:
  struct State;
  explicit Workbook(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// A serial value as a date and time, to the nearest millisecond: under the 1900 system (which
// counts a 29 February 1900 the calendar never had) or the 1904 one. False when it is negative or
// past the year 9999.
bool to_date(double serial, bool date1904, DateTime& out);

// How a number format shows a number, from its code ("yyyy-mm-dd", "[h]:mm:ss", "0.00").
enum class FormatKind { Number, Date, Duration };
FormatKind format_kind(std::string_view code);
FormatKind builtin_format_kind(std::uint32_t id);

}  // namespace kelp_docs::types::workbook
