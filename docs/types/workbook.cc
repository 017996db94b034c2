#include "docs/types/workbook.h"

#include <charconv>
#include <cmath>
#include <unordered_map>

#include "docs/types/archive.h"
#include "docs/types/ooxml.h"
#include "docs/types/xml_reader.h"

namespace kelp_docs::types::workbook {
namespace {

constexpr std::string_view kWorkbookPart = "xl/workbook.xml";
constexpr std::int64_t kMsPerDay = 86'400'000;

DocError invalid() { return DocError::unreadable("it isn't a valid Excel file"); }

std::string_view local(std::string_view qname) {
  const std::size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm), and back.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t z, DateTime& out) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  out.day = doy - (153 * mp + 2) / 5 + 1;
  out.month = mp < 10 ? mp + 3 : mp - 9;
  out.year = yoe + era * 400 + (out.month <= 2);
}

// The text of one rich-text or plain string ("si" or "is"): every "t" outside the phonetic runs.
class StringText {
 public:
  // Feeds a token met inside the string element; true while it lasts.
  void start(std::string_view name) {
    if (name == "rPh") ++phonetic_;
    else if (name == "t" && phonetic_ == 0) ++in_t_;
  }
  void end(std::string_view name) {
    if (name == "rPh" && phonetic_ > 0) --phonetic_;
    else if (name == "t" && in_t_ > 0) --in_t_;
  }
  void text(std::string_view t, std::string& out) const {
    if (in_t_ > 0 && phonetic_ == 0) out += t;
  }

 private:
  int phonetic_ = 0;
  int in_t_ = 0;
};

kelp::expected<std::vector<std::string>, DocError> shared_strings(std::string_view part) {
  std::vector<std::string> out;
  xml::Reader r(part);
  StringText st;
  bool in_si = false;
  std::size_t si_depth = 0;
  for (;;) {
    switch (r.next()) {
      case xml::Token::Start:
        if (!in_si && local(r.name()) == "si") {
          in_si = true;
          si_depth = r.depth();
          out.emplace_back();
          st = StringText();
        } else if (in_si) {
          st.start(local(r.name()));
        }
        break;
      case xml::Token::Empty:
        if (!in_si && local(r.name()) == "si") out.emplace_back();
        break;
      case xml::Token::End:
        if (in_si && r.depth() + 1 == si_depth) in_si = false;
        else if (in_si) st.end(local(r.name()));
        break;
      case xml::Token::Text:
        if (in_si) st.text(r.text(), out.back());
        break;
      case xml::Token::Eof:
        if (r.depth() != 0) return kelp::make_unexpected(invalid());
        return out;
      case xml::Token::Error: return kelp::make_unexpected(r.too_deep() ? ooxml::xml_error(r) : invalid());
    }
  }
}

std::optional<std::uint32_t> number(std::string_view s) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "B3" -> row 2, column 1.
bool cell_reference(std::string_view ref, std::uint32_t& row, std::uint32_t& col) {
  std::size_t i = 0;
  std::uint64_t c = 0;
  for (; i < ref.size() && i < 4; ++i) {
    char ch = ref[i];
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    if (ch < 'A' || ch > 'Z') break;
    c = c * 26 + static_cast<std::uint64_t>(ch - 'A' + 1);
  }
  if (i == 0) return false;
  const auto r = number(ref.substr(i));
  if (!r || *r == 0) return false;
  row = *r - 1;
  col = static_cast<std::uint32_t>(c - 1);
  return true;
}

bool parse_double(std::string_view s, double& out) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  if (s.starts_with('+')) s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && std::isfinite(out);
}

}  // namespace

FormatKind builtin_format_kind(std::uint32_t id) {
  if (id == 46) return FormatKind::Duration;  // [h]:mm:ss
  if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || id == 45 || id == 47 || (id >= 50 && id <= 58) ||
      (id >= 71 && id <= 81))
    return FormatKind::Date;
  return FormatKind::Number;
}

FormatKind format_kind(std::string_view code) {
  bool date = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == ';') break;  // the format of positive numbers decides
    if (c == '"') {
      const std::size_t close = code.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // an escaped character, a space the width of one, a fill character
    } else if (c == '[') {
      const std::size_t close = code.find(']', i + 1);
      if (close == std::string_view::npos) break;
      std::string_view inside = code.substr(i + 1, close - i - 1);
      bool elapsed = !inside.empty();
      for (char e : inside) elapsed = elapsed && (e == 'h' || e == 'H' || e == 'm' || e == 'M' || e == 's' || e == 'S');
      if (elapsed) return FormatKind::Duration;  // [h], [mm], [ss]: time elapsed
      i = close;                                  // a colour, a condition or a locale
    } else {
      switch (c) {
        case 'd': case 'D': case 'm': case 'M': case 'y': case 'Y': case 'h': case 'H': case 's': case 'S':
          date = true;
          break;
        default: break;
      }
    }
  }
  return date ? FormatKind::Date : FormatKind::Number;
}

struct Workbook::State {
  explicit State(archive::Archive a) : pkg(std::move(a)) {}

  // Kept for the workbook's life: its budgets bound everything this reader inflates.
  archive::Archive pkg;
  std::vector<Sheet> sheets;
  std::vector<std::string> strings;
  std::vector<FormatKind> styles;  // by cell style index
  bool date1904 = false;
};

Workbook::Workbook(std::unique_ptr<State> s) : s_(std::move(s)) {}
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

const std::vector<Sheet>& Workbook::sheets() const { return s_->sheets; }

kelp::expected<Workbook, DocError> Workbook::open(std::string_view bytes) {
  auto pkg = archive::Archive::open(bytes);
  if (!pkg) return kelp::make_unexpected(std::move(pkg.error()));
  auto text = pkg->text(kWorkbookPart);
  if (!text || !*text) return kelp::make_unexpected(invalid());
  auto root = ooxml::parse(**text);
  if (!root) return kelp::make_unexpected(invalid());
  auto rels = ooxml::rels(*pkg, ooxml::rels_path(kWorkbookPart));
  if (!rels) return kelp::make_unexpected(invalid());

  auto s = std::make_unique<State>(std::move(*pkg));
  archive::Archive& package = s->pkg;
  for (const ooxml::El* pr : root->all("workbookPr")) {
    const auto v = pr->attr("date1904");
    s->date1904 = v == "1" || v == "true";
  }
  for (const ooxml::El* e : root->all("sheet")) {
    Sheet sheet;
    sheet.name = std::string(e->attr("name").value_or(""));
    const auto state = e->attr("state");
    sheet.hidden = state == "hidden" || state == "veryHidden";
    if (const auto id = e->attr("r:id"))
      if (auto it = rels->find(std::string(*id)); it != rels->end()) {
        const std::string& type = it->second.type;
        sheet.part = ooxml::resolve(kWorkbookPart, it->second.target);
        sheet.kind = type.ends_with("/worksheet")     ? Kind::Worksheet
                     : type.ends_with("/chartsheet")  ? Kind::Chartsheet
                     : type.ends_with("/dialogsheet") ? Kind::Dialogsheet
                                                      : Kind::Other;
      }
    s->sheets.push_back(std::move(sheet));
  }

  std::string strings_part = "xl/sharedStrings.xml", styles_part = "xl/styles.xml";
  for (const auto& [id, rel] : *rels) {
    if (rel.type.ends_with("/sharedStrings")) strings_part = ooxml::resolve(kWorkbookPart, rel.target);
    if (rel.type.ends_with("/styles")) styles_part = ooxml::resolve(kWorkbookPart, rel.target);
  }
  auto strings = package.text(strings_part);
  if (!strings) return kelp::make_unexpected(invalid());
  if (*strings) {
    auto list = shared_strings(**strings);
    if (!list) return kelp::make_unexpected(std::move(list.error()));
    s->strings = std::move(*list);
  }
  auto styles = package.text(styles_part);
  if (!styles) return kelp::make_unexpected(invalid());
  if (*styles) {
    auto tree = ooxml::parse(**styles);
    if (!tree) return kelp::make_unexpected(invalid());
    std::unordered_map<std::uint32_t, FormatKind> custom;
    for (const ooxml::El* sheet : tree->els()) {
      if (const ooxml::El* fmts = sheet->child("numFmts"))
        for (const ooxml::El* f : fmts->els())
          if (const auto id = number(f->attr("numFmtId").value_or("")))
            custom.insert_or_assign(*id, format_kind(f->attr("formatCode").value_or("")));
      if (const ooxml::El* xfs = sheet->child("cellXfs"))
        for (const ooxml::El* xf : xfs->els()) {
          if (xf->name != "xf") continue;
          const std::uint32_t id = number(xf->attr("numFmtId").value_or("0")).value_or(0);
          auto it = custom.find(id);
          s->styles.push_back(it != custom.end() ? it->second : builtin_format_kind(id));
        }
    }
  }
  return Workbook(std::move(s));
}

bool Workbook::date1904() const { return s_->date1904; }

bool to_date(double serial, bool date1904, DateTime& out) {
  if (!(serial >= 0) || serial > 3e6) return false;
  const auto total = static_cast<std::int64_t>(std::llround(serial * static_cast<double>(kMsPerDay)));
  const std::int64_t days = total / kMsPerDay;
  std::int64_t ms = total % kMsPerDay;
  if (!date1904 && days == 60) {
    out.year = 1900, out.month = 2, out.day = 29;  // the day the 1900 system counts and the calendar does not
  } else {
    const std::int64_t epoch = date1904 ? days_from_civil(1904, 1, 1) : days_from_civil(1899, 12, days < 60 ? 31 : 30);
    civil_from_days(epoch + days, out);
  }
  if (out.year > 9999) return false;
  out.hour = ms / 3'600'000;
  ms %= 3'600'000;
  out.minute = ms / 60'000;
  ms %= 60'000;
  out.second = ms / 1000;
  out.millisecond = ms % 1000;
  return true;
}

kelp::expected<void, DocError> Workbook::cells(const Sheet& sheet, const Visit& visit) {
  auto text = s_->pkg.text(sheet.part);  // held while its cells are read, then dropped
  if (!text || !*text) return kelp::make_unexpected(invalid());
  xml::Reader r(**text);

  std::uint32_t row = 0, next_row = 0, next_col = 0;
  // The cell being read.
  bool in_cell = false, has_value = false, formula = false;
  std::uint32_t cell_row = 0, cell_col = 0, style = 0;
  std::string type, value, inline_text;
  std::size_t cell_depth = 0;
  bool in_v = false, in_is = false;
  StringText st;

  auto emit = [&]() -> kelp::expected<bool, DocError> {
    Cell c;
    if (type == "inlineStr") {
      if (!inline_text.empty()) {
        c.type = Cell::Type::String;
        c.text = inline_text;
      }
    } else if (has_value) {
      if (type == "s") {
        const auto index = number(value);
        if (!index || *index >= s_->strings.size()) return kelp::make_unexpected(invalid());
        c.text = s_->strings[*index];
        if (!c.text.empty()) c.type = Cell::Type::String;
      } else if (type == "str") {
        c.text = value;
        if (!c.text.empty()) c.type = Cell::Type::String;
      } else if (type == "b") {
        c.type = Cell::Type::Bool;
        c.boolean = value == "1" || value == "true";
      } else if (type == "e") {
        c.type = Cell::Type::Error;
        c.text = value;
      } else if (type == "d") {
        c.type = value.starts_with('P') || value.starts_with("-P") ? Cell::Type::DurationIso : Cell::Type::DateTimeIso;
        c.text = value;
      } else if (!value.empty()) {
        if (!parse_double(value, c.number)) return kelp::make_unexpected(invalid());
        const FormatKind kind = style < s_->styles.size() ? s_->styles[style] : FormatKind::Number;
        c.type = kind == FormatKind::Number ? Cell::Type::Float : Cell::Type::DateTime;
        c.duration = kind == FormatKind::Duration;
      }
    }
    if (c.type == Cell::Type::Empty && !formula) return true;
    return visit(cell_row, cell_col, c, formula);
  };

  for (;;) {
    const xml::Token t = r.next();
    switch (t) {
      case xml::Token::Start:
      case xml::Token::Empty: {
        const std::string_view name = local(r.name());
        if (in_cell) {
          if (name == "v" && t == xml::Token::Start) in_v = true, has_value = true;
          else if (name == "v") has_value = true;
          else if (name == "f") formula = true;
          else if (name == "is" && t == xml::Token::Start) in_is = true, st = StringText();
          else if (in_is && t == xml::Token::Start) st.start(name);
          break;
        }
        if (name == "row") {
          row = next_row;
          xml::Attributes attrs(r.attributes());
          std::string_view k, v;
          while (attrs.next(k, v))
            if (k == "r") {
              const auto n = number(v);
              if (!n || *n == 0) return kelp::make_unexpected(invalid());
              row = *n - 1;
            }
          next_row = row + 1;
          next_col = 0;
        } else if (name == "c") {
          cell_row = row;
          cell_col = next_col;
          style = 0;
          type.clear();
          xml::Attributes attrs(r.attributes());
          std::string_view k, v;
          while (attrs.next(k, v)) {
            if (k == "r") {
              if (!cell_reference(v, cell_row, cell_col)) return kelp::make_unexpected(invalid());
            } else if (k == "t") {
              type = v;
            } else if (k == "s") {
              style = number(v).value_or(0);
            }
          }
          next_col = cell_col + 1;
          if (t == xml::Token::Start) {
            in_cell = true;
            cell_depth = r.depth();
            has_value = formula = in_v = in_is = false;
            value.clear();
            inline_text.clear();
          }
        }
        break;
      }
      case xml::Token::End: {
        if (!in_cell) break;
        const std::string_view name = local(r.name());
        if (r.depth() + 1 == cell_depth) {
          in_cell = false;
          auto go_on = emit();
          if (!go_on) return kelp::make_unexpected(std::move(go_on.error()));
          if (!*go_on) return {};
        } else if (name == "v") {
          in_v = false;
        } else if (name == "is") {
          in_is = false;
        } else if (in_is) {
          st.end(name);
        }
        break;
      }
      case xml::Token::Text:
        if (in_v) value += r.text();
        else if (in_is) st.text(r.text(), inline_text);
        break;
      case xml::Token::Eof:
        if (r.depth() != 0) return kelp::make_unexpected(invalid());
        return {};
      case xml::Token::Error: return kelp::make_unexpected(r.too_deep() ? ooxml::xml_error(r) : invalid());
    }
  }
}

}  // namespace kelp_docs::types::workbook
