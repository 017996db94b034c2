#include "config/dictionary_import.h"

#include <set>
#include <string>
#include <utility>

#include "text/conf_reader.h"
#include "engine/kind.h"
#include "text/quote.h"
#include "text/unicode.h"

namespace kelp_config::dictionary {

using kelp_engine::DictionaryEntry;
namespace unicode = kelp_text::unicode;

namespace {
// In declaration order, the order refusals list them in.
constexpr std::string_view kFormatNames[] = {"csv", "yaml", "text"};
}  // namespace

std::string_view to_string(ListFormat format) { return kFormatNames[static_cast<std::size_t>(format)]; }

std::optional<ListFormat> list_format_from_string(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kFormatNames); ++i)
    if (kFormatNames[i] == text) return static_cast<ListFormat>(i);
  return std::nullopt;
}

kelp_text::conf::Result<ListFormat> read_list_format(const kelp_text::conf::Value& v) {
  auto i = kelp_text::conf::read_variant(v, kFormatNames);
  if (!i) return kelp::make_unexpected(std::move(i.error()));
  return static_cast<ListFormat>(*i);
}

kelp::expected<ListFormat, std::string> list_format_from_json(const boost::json::value& v) {
  ListFormat out{};
  const auto s = kelp_text::conf::read_json_root(
      v, [&](const kelp_text::conf::Value& root) { return kelp_text::conf::read_into(read_list_format(root), out); },
      kelp_text::conf::Wording::json);
  if (!s) return kelp::make_unexpected(s.error().text());
  return out;
}

namespace {

// One row as read, before its type is checked.
struct Candidate {
  std::string term;
  std::optional<std::string> type;
  std::optional<bool> match_case;
  std::size_t row;
};

using Candidates = kelp::expected<std::vector<Candidate>, ConfigError>;

std::string row_message(std::size_t row, std::string_view message) {
  return "row " + std::to_string(row) + ": " + std::string(message);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Calls `f(line, row)` for every line, rows counted from 1; a CR before the LF is dropped.
template <class F>
auto for_each_line(std::string_view text, F&& f) -> decltype(f(text, std::size_t{})) {
  std::size_t row = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto r = f(line, ++row); !r) return r;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

// Lists come from files and requests: text that is not UTF-8 is refused at its row rather than
// turned into terms that can never match.
kelp::expected<void, ConfigError> check_utf8(std::string_view text) {
  return for_each_line(text, [](std::string_view line, std::size_t row) -> kelp::expected<void, ConfigError> {
    if (unicode::valid_utf8(line)) return {};
    return kelp::make_unexpected(ConfigError::invalid(row_message(row, "the text is not valid UTF-8")));
  });
}

Candidates read_text(std::string_view text) {
  std::vector<Candidate> out;
  for_each_line(text, [&](std::string_view line, std::size_t row) -> kelp::expected<void, ConfigError> {
    std::string_view t = unicode::trim(line);
    if (!t.empty() && t.front() != '#') out.push_back({std::string(t), std::nullopt, std::nullopt, row});
    return {};
  });
  return out;
}

std::vector<std::string> split_csv_line(std::string_view line, char sep) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (c == sep && !quoted) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

Candidates read_csv(std::string_view text) {
  std::string_view first = text.substr(0, text.find('\n'));
  char sep = first.find('\t') != std::string_view::npos && first.find(',') == std::string_view::npos ? '\t' : ',';
  std::vector<Candidate> out;
  auto done = for_each_line(text, [&](std::string_view line, std::size_t row) -> kelp::expected<void, ConfigError> {
    auto fields = split_csv_line(line, sep);
    std::string_view term = unicode::trim(fields[0]);
    if (term.empty() || term.front() == '#' || (row == 1 && iequals_ascii(term, "term"))) return {};
    Candidate c{std::string(term), std::nullopt, std::nullopt, row};
    if (fields.size() > 1) c.type = std::move(fields[1]);
    if (fields.size() > 2) {
      std::string value(unicode::trim(fields[2]));
      for (char& ch : value) ch = ascii_lower(ch);
      if (value == "1" || value == "true" || value == "yes") {
        c.match_case = true;
      } else if (value == "0" || value == "false" || value == "no") {
        c.match_case = false;
      } else if (!value.empty()) {
        return kelp::make_unexpected(ConfigError::invalid(
            row_message(row, "match_case must be true or false, not " + kelp_text::quoted(value))));
      }
    }
    out.push_back(std::move(c));
    return {};
  });
  if (!done) return kelp::make_unexpected(done.error());
  return out;
}

// ---- YAML ----

namespace conf = kelp_text::conf;

constexpr std::string_view kListPath = "(list)";
constexpr std::string_view kNoShape = "data did not match any variant of untagged enum Doc";

// Opens every value once, so that a place where the text stops being readable (a syntax error,
// too deep a nesting, too many alias expansions) is reported before the shape is judged: the
// whole document is read before it is matched against the accepted shapes.
conf::Status open_all(const conf::Value& v) {
  if (auto s = v.open(); !s) return s;
  switch (v.kind()) {
    case conf::Kind::sequence:
      return v.items("a sequence", false, open_all);
    case conf::Kind::map:
      return v.entries("a map", [](const conf::Value& key, const conf::Value& value) -> conf::Status {
        if (auto s = open_all(key); !s) return s;
        return open_all(value);
      });
    default:
      return {};
  }
}

// Keys of a map as field names; false for a key that is not a scalar.
template <class F>
bool each_entry(const conf::Value& map, F&& f) {
  bool ok = true;
  auto walked = map.entries("a map", [&](const conf::Value& key, const conf::Value& value) -> conf::Status {
    if (!key.is_scalar() || key.kind() == conf::Kind::tagged || !f(key.text(), value)) {
      ok = false;
      return kelp::make_unexpected(conf::Refusal());
    }
    return {};
  });
  return ok && walked.has_value();
}

// An item: a string (one term) or a map with `term` (a string), `type` (a string or null) and
// `match_case` (a boolean or null); other keys are ignored, a field given twice does not fit.
bool read_item(const conf::Value& v, std::size_t row, std::vector<Candidate>& out) {
  if (v.kind() == conf::Kind::string) {
    out.push_back({std::string(v.text()), std::nullopt, std::nullopt, row});
    return true;
  }
  if (v.kind() != conf::Kind::map) return false;
  Candidate c{{}, std::nullopt, std::nullopt, row};
  bool has_term = false, has_type = false, has_match_case = false;
  bool fits = each_entry(v, [&](std::string_view key, const conf::Value& value) {
    if (key == "term") {
      if (std::exchange(has_term, true) || value.kind() != conf::Kind::string) return false;
      c.term = std::string(value.text());
    } else if (key == "type") {
      if (std::exchange(has_type, true)) return false;
      if (value.kind() == conf::Kind::null) return true;
      if (value.kind() != conf::Kind::string) return false;
      c.type = std::string(value.text());
    } else if (key == "match_case") {
      if (std::exchange(has_match_case, true)) return false;
      if (value.kind() == conf::Kind::null) return true;
      if (value.kind() != conf::Kind::boolean) return false;
      c.match_case = value.boolean();
    }
    return true;
  });
  if (!fits || !has_term) return false;
  out.push_back(std::move(c));
  return true;
}

bool read_items(const conf::Value& list, std::vector<Candidate>& out) {
  std::size_t row = 0;
  bool fits = true;
  auto walked = list.items("a sequence", false, [&](const conf::Value& item) -> conf::Status {
    if (read_item(item, ++row, out)) return {};
    fits = false;
    return kelp::make_unexpected(conf::Refusal());
  });
  return fits && walked.has_value();
}

// The document: a list of items, or a map whose `dictionary` is one (a whole rules file).
bool read_doc(const conf::Value& root, std::vector<Candidate>& out) {
  if (root.kind() == conf::Kind::sequence) return read_items(root, out);
  if (root.kind() != conf::Kind::map) return false;
  std::optional<conf::Value> found;
  bool fits = each_entry(root, [&](std::string_view key, const conf::Value& value) {
    if (key != "dictionary") return true;
    if (found) return false;
    found = value;
    return true;
  });
  return fits && found && found->kind() == conf::Kind::sequence && read_items(*found, out);
}

Candidates read_yaml(std::string_view text) {
  std::vector<Candidate> out;
  bool fits = true;
  conf::Status read = conf::read_yaml_root(text, [&](const conf::Value& root) -> conf::Status {
    if (auto s = open_all(root); !s) return s;
    // A text without any document (empty, or only comments) lists no terms.
    if (root.empty_plain()) return {};
    fits = read_doc(root, out);
    return {};
  });
  if (!read) return kelp::make_unexpected(ConfigError::parse(std::string(kListPath), read.error().text()));
  if (!fits) return kelp::make_unexpected(ConfigError::parse(std::string(kListPath), std::string(kNoShape)));
  return out;
}

}  // namespace

kelp::expected<std::vector<DictionaryEntry>, ConfigError> parse_list(
    std::string_view text, ListFormat format, std::string_view default_type,
    bool default_match_case) {
  if (!kelp_engine::EntityKind::valid(default_type))
    return kelp::make_unexpected(
        ConfigError::invalid(kelp_engine::InvalidKind(std::string(default_type)).message()));
  if (format != ListFormat::yaml) {  // the YAML reader refuses such text itself
    if (auto ok = check_utf8(text); !ok) return kelp::make_unexpected(ok.error());
  }

  Candidates read = format == ListFormat::csv    ? read_csv(text)
                    : format == ListFormat::yaml ? read_yaml(text)
                                                 : read_text(text);
  if (!read) return kelp::make_unexpected(read.error());

  std::vector<DictionaryEntry> entries;
  entries.reserve(read->size());
  for (auto& c : *read) {
    DictionaryEntry e;
    e.term = std::string(unicode::trim(c.term));
    std::string_view type = c.type ? unicode::trim(*c.type) : std::string_view();
    if (type.empty()) {
      e.kind = std::string(default_type);
    } else {
      e.kind.assign(type);
      for (char& ch : e.kind) ch = ascii_upper(ch);
      if (!kelp_engine::EntityKind::valid(e.kind))
        return kelp::make_unexpected(
            ConfigError::invalid(row_message(c.row, kelp_engine::InvalidKind(e.kind).message())));
    }
    e.match_case = c.match_case.value_or(default_match_case);
    if (!e.term.empty()) entries.push_back(std::move(e));
  }
  return entries;
}

std::size_t merge_terms(std::vector<DictionaryEntry>& dictionary, std::vector<DictionaryEntry> entries) {
  auto key = [](const DictionaryEntry& e) {
    return std::pair(e.kind, e.match_case ? e.term : unicode::to_lower(e.term));
  };
  std::set<std::pair<std::string, std::string>> known;
  for (const auto& e : dictionary) known.insert(key(e));
  std::size_t added = 0;
  for (auto& e : entries) {
    if (!known.insert(key(e)).second) continue;
    dictionary.push_back(std::move(e));
    ++added;
  }
  return added;
}

}  // namespace kelp_config::dictionary
