#include "docs/types/xlsx.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "docs/types/archive.h"
#include "docs/types/office.h"
#include "docs/types/ooxml.h"
#include "text/unicode.h"

namespace kelp_docs::types::xlsx {
namespace {

using workbook::Cell;

DocError invalid() { return DocError::unreadable("it isn't a valid Excel file"); }

// The shortest digits that read back to the number, written without an exponent. The fixed form
// of to_chars is not that: past 2^53 it writes the exact binary value (1e23 would come out as
// 99999999999999991611392), so the digits come from the scientific form and are placed here.
std::string number_text(double v) {
  if (std::fabs(v) < 1e15 && v == std::trunc(v)) return std::to_string(static_cast<std::int64_t>(v));
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (s.find('e') == std::string_view::npos) return std::string(s);  // not finite; the reader admits none
  std::string out;
  if (s.starts_with('-')) {
    out += '-';
    s.remove_prefix(1);
  }
  const std::size_t mark = s.find('e');
  std::string digits(1, s[0]);
  if (mark > 1) digits.append(s.substr(2, mark - 2));  // after "d."
  std::string_view exp_text = s.substr(mark + 1);
  if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  const long point = static_cast<long>(exp) + 1;  // digits before the decimal point
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

// A filled cell of a sheet as read, its text in the sheet's `Rows::text`.
struct Placed {
  std::uint32_t row, col, at, size;
};

// A sheet's cells as its trimmed rows: the area starts at the first filled row and the leftmost
// filled column; each run of empty rows inside it becomes one; columns end at the last filled one.
// A later cell at the same place stands.
void trim_into(std::vector<Placed>& cells, Rows& out) {
  if (cells.empty()) return;
  std::stable_sort(cells.begin(), cells.end(),
                   [](const Placed& a, const Placed& b) { return std::pair(a.row, a.col) < std::pair(b.row, b.col); });
  std::uint32_t left = cells.front().col;
  for (const Placed& c : cells) left = std::min(left, c.col);
  std::uint32_t last_row = cells.front().row;
  out.rows.emplace_back();
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const Placed& c = cells[i];
    if (i + 1 < cells.size() && cells[i + 1].row == c.row && cells[i + 1].col == c.col) continue;
    if (c.row != last_row) {
      if (c.row > last_row + 1) out.rows.emplace_back();  // the empty rows between
      out.rows.emplace_back();
      last_row = c.row;
    }
    const std::uint32_t col = c.col - left;
    out.width = std::max<std::size_t>(out.width, std::size_t{col} + 1);
    out.rows.back().push_back({col, c.at, c.size});
  }
}

template <class Write>
void each_cell(const Rows& rows, const std::vector<Rows::Cell>& row, std::size_t width, Write write) {
  std::size_t at = 0;
  for (std::size_t c = 0; c < width; ++c) {
    if (at < row.size() && row[at].col == c) write(c, rows.of(row[at++]));
    else write(c, std::string_view());
  }
}

}  // namespace

std::string cell(const Cell& c, bool date1904) {
  switch (c.type) {
    case Cell::Type::Empty: return {};
    case Cell::Type::Int: return std::to_string(c.integer);
    case Cell::Type::Float: return number_text(c.number);
    case Cell::Type::String:
    case Cell::Type::DateTimeIso:
    case Cell::Type::DurationIso:
    case Cell::Type::Error: return std::string(c.text);
    case Cell::Type::Bool: return c.boolean ? "TRUE" : "FALSE";
    case Cell::Type::DateTime: {
      if (c.duration) {
        if (!(std::fabs(c.number) < 1e13)) return number_text(c.number);  // no count of seconds holds it
        const std::int64_t total = std::llround(c.number * 86400.0);
        const std::uint64_t s = total < 0 ? 0 - static_cast<std::uint64_t>(total) : static_cast<std::uint64_t>(total);
        return fmt::format("{}{}:{:02}:{:02}", total < 0 ? "-" : "", s / 3600, s / 60 % 60, s % 60);
      }
      workbook::DateTime d;
      if (!workbook::to_date(c.number, date1904, d)) return number_text(c.number);
      if (d.hour == 0 && d.minute == 0 && d.second == 0) return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
      if (c.number >= 1)
        return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", d.year, d.month, d.day, d.hour, d.minute, d.second);
      return fmt::format("{:02}:{:02}:{:02}", d.hour, d.minute, d.second);
    }
  }
  return {};
}

std::string table(const Rows& rows) {
  std::string out;
  const std::size_t width = std::max<std::size_t>(rows.width, 1);
  for (std::size_t r = 0; r < rows.rows.size(); ++r) {
    if (r > 0) out += '\n';
    out += "| ";
    each_cell(rows, rows.rows[r], width, [&](std::size_t c, std::string_view text) {
      if (c > 0) out += " | ";
      ooxml::append_table_cell(out, text, true);
    });
    out += " |";
    if (r == 0) {
      out += "\n|";
      for (std::size_t c = 0; c < width; ++c) out += " --- |";
    }
  }
  return out;
}

std::string csv(const Rows& rows) {
  std::string out;
  for (std::size_t r = 0; r < rows.rows.size(); ++r) {
    if (r > 0) out += '\n';
    each_cell(rows, rows.rows[r], rows.width, [&](std::size_t c, std::string_view text) {
      if (c > 0) out += ',';
      if (text.find_first_of("\n\r\",") == std::string_view::npos) {
        out += text;
        return;
      }
      out += '"';
      for (char ch : text) {
        if (ch == '"') out += '"';
        out += ch;
      }
      out += '"';
    });
  }
  if (!out.empty()) out += '\n';
  return out;
}

ReadResult read_xlsx(std::string_view bytes, const Limits& limits) {
  const office::Deadline deadline(limits);
  {
    auto pkg = archive::Archive::open(bytes);
    if (!pkg) return kelp::make_unexpected(std::move(pkg.error()));
    if (!pkg->position(kMainPart)) return kelp::make_unexpected(DocError::unreadable("it isn't an Excel file"));
    // Every part once, under the budgets, before the workbook reader inflates anything.
    for (std::size_t i = 0; i < pkg->entries(); ++i)
      if (auto size = pkg->check(i); !size) return kelp::make_unexpected(std::move(size.error()));
  }
  auto book = workbook::Workbook::open(bytes);
  if (!book) return kelp::make_unexpected(invalid());

  struct Read {
    const workbook::Sheet* sheet;
    Rows rows;
  };
  std::vector<Read> sheets;
  std::size_t filled = 0, unsaved = 0;
  const bool one_sheet = std::count_if(book->sheets().begin(), book->sheets().end(), [](const workbook::Sheet& s) {
                           return s.kind == workbook::Kind::Worksheet;
                         }) == 1;
  // Every cell's text reaches the output, trimmed in a table: once their characters pass the text
  // limit the read can only fail, so no more text is kept (a long shared string repeated in a
  // million cells must not be copied a million times), while cells are still counted.
  std::size_t chars = 0;
  bool too_much = false;
  for (const workbook::Sheet& sheet : book->sheets()) {
    if (sheet.kind != workbook::Kind::Worksheet) continue;
    if (deadline.passed()) return kelp::make_unexpected(deadline.error());
    std::vector<Placed> cells;
    Rows rows;
    std::size_t sheet_unsaved = 0;
    const bool date1904 = book->date1904();
    auto r = book->cells(sheet, [&](std::uint32_t row, std::uint32_t col, const Cell& value, bool formula) {
      if (value.type == Cell::Type::Empty) {
        sheet_unsaved += formula;
        return true;
      }
      if (++filled > kMaxCells) return false;
      if (chars > office::kMaxChars) return true;
      const std::string text = cell(value, date1904);
      if (text.empty()) return true;
      const std::string_view kept = one_sheet ? std::string_view(text) : kelp_text::unicode::trim(text);
      chars += office::count_chars(kept);
      cells.push_back({row, col, static_cast<std::uint32_t>(rows.text.size()), static_cast<std::uint32_t>(kept.size())});
      rows.text += kept;
      return true;
    });
    if (!r) return kelp::make_unexpected(invalid());
    if (filled > kMaxCells) return kelp::make_unexpected(DocError::too_many_cells(kMaxCells));
    unsaved += sheet_unsaved;
    too_much = too_much || chars > office::kMaxChars;
    if (too_much) continue;  // the later sheets are still counted
    trim_into(cells, rows);
    // Every cell of the area costs at least one character of output, so an area this large can
    // only end as too much text: refused before its padding is written.
    too_much = rows.rows.size() * rows.width > office::kMaxChars;
    sheets.push_back({&sheet, std::move(rows)});
  }
  if (too_much) return kelp::make_unexpected(office::too_much_text());

  auto c = std::make_shared<Converted>();
  if (sheets.size() == 1) {
    c->markdown = csv(sheets.front().rows);
    c->form = TextForm::Csv;
  } else {
    std::vector<std::string> sections;
    if (unsaved == 1) sections.push_back("Note: 1 formula result wasn't saved in the file, so its cell is empty.");
    if (unsaved > 1)
      sections.push_back(fmt::format("Note: {} formula results weren't saved in the file, so those cells are empty.", unsaved));
    std::size_t chars = 0;
    for (const Read& s : sheets) {
      std::string section = "## " + s.sheet->name + (s.sheet->hidden ? " (hidden)" : "") + "\n\n" +
                            (s.rows.rows.empty() ? std::string("(empty)") : table(s.rows));
      chars += office::count_chars(section);
      if (chars > office::kMaxChars) return kelp::make_unexpected(office::too_much_text());
      sections.push_back(std::move(section));
    }
    for (std::size_t i = 0; i < sections.size(); ++i) {
      if (i) c->markdown += "\n\n";
      c->markdown += sections[i];
    }
    c->form = TextForm::Markdown;
  }
  if (office::count_chars(c->markdown) > office::kMaxChars) return kelp::make_unexpected(office::too_much_text());
  c->pages = static_cast<std::uint32_t>(std::max<std::size_t>(sheets.size(), 1));
  return ConvertedPtr(std::move(c));
}

}  // namespace kelp_docs::types::xlsx
