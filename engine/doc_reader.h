#pragma once
// The strict reader behind every configuration file (rules, settings, policy): a YAML text or a
// JSON value is read into records all at once. Unknown and repeated keys are refused, absent keys
// keep their defaults, and the first refusal ends the reading with one located text such as
//   detectors.phone.regions[0]: invalid type: integer `44`, expected a string at line 4 column 7
//
// How to read a record:
//
//   struct Web { bool claude_ai = true; bool chatgpt_com = true; };
//   const doc::Field<Web> kWebFields[] = {
//       {"claude_ai", [](const doc::Value& v, Web& w) { return doc::read_into(doc::read_bool(v), w.claude_ai); }},
//       {"chatgpt_com", [](const doc::Value& v, Web& w) { return doc::read_into(doc::read_bool(v), w.chatgpt_com); }},
//   };
//   doc::Status read_web(const doc::Value& v, Web& out) {   // `out` holds the defaults on entry
//     return doc::read_record<Web>(v, "struct Web", kWebFields, out);
//   }
//   kelp::expected<Web, std::string> web_from_yaml(std::string_view text) {
//     return doc::read_yaml<Web>(text, read_web);      // the text of the refusal on failure
//   }
//
// Nested records are read by a field's reader calling read_record (or any reader) on the value.
// YAML: one document (a second is refused), anchors and aliases honoured with the alias
// expansion bounded to 100 times the document's parse events, maps and lists nested at most 128
// deep. Scalars are typed by the reader asking for them: plain true/True/TRUE and false/... are
// booleans; ~, null, Null, NULL and an empty plain value are null; plain YAML 1.2 integers
// (decimal, 0x, 0o, 0b, optional +; 0123 is text) and floats (.inf, .nan too) are numbers;
// quoted and block scalars are always strings. JSON values go through the same readers, with the
// JSON typing (a number is never a string) and no location in the refusal text.
#include <boost/json/fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"

namespace kelp_engine::doc {

// 0-based line, column and byte offset in the YAML text.
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
  std::size_t offset = 0;
};

// One refusal. text() composes "{location}: {message} at line {} column {}" for YAML (the
// location is left out at the top, the position at line 1 column 1) and the message alone for
// JSON.
class Refusal {
 public:
  Refusal() = default;
  // A refusal placed nowhere (JSON, or a YAML error without a position).
  explicit Refusal(std::string message) : message_(std::move(message)) {}
  Refusal(std::string message, std::string location, std::optional<Mark> mark)
      : message_(std::move(message)), location_(std::move(location)), mark_(mark) {}

  const std::string& message() const { return message_; }
  const std::string& location() const { return location_; }
  const std::optional<Mark>& mark() const { return mark_; }
  std::string text() const;

  // Whether the text is already complete (a YAML syntax error: the parser's problem and position).
  bool verbatim = false;

 private:
  std::string message_;
  std::string location_;
  std::optional<Mark> mark_;
};

using Status = kelp::expected<void, Refusal>;
template <class T>
using Result = kelp::expected<T, Refusal>;

// What a value is, after typing (aliases followed).
enum class Kind : std::uint8_t { null, boolean, integer, floating, string, sequence, map, tagged };

struct Node;
struct Context;
struct PathStep;

// A value at its place in the document. Cheap to copy; valid while the reading runs.
class Value {
 public:
  // Follows aliases (counted against the document's bound) and reports the error of a place where
  // the text stopped being readable. The readers below do this themselves; a reader of its own
  // calls it before looking at the value.
  Status open() const;
  Kind kind() const;
  bool json() const;
  bool is_scalar() const;
  // YAML only: a plain, untagged scalar (or a document without content) whose text is empty.
  bool empty_plain() const;
  // YAML: a plain untagged empty value, ~, null, Null or NULL; JSON: null.
  bool null_form() const;
  // A scalar's text as written, after unquoting (JSON: a string's text, a number as written by
  // the JSON writer, true/false/null).
  std::string_view text() const;
  // A YAML tag as resolved by the parser ("!dark", "tag:yaml.org,2002:str"); empty when none.
  std::string_view tag() const;
  bool boolean() const;  // Kind::boolean
  double number() const; // Kind::integer (rounded) or Kind::floating
  // Kind::integer: the value when it fits a 64-bit type; integers beyond 64 bits (YAML) fit none.
  std::optional<std::uint64_t> unsigned_value() const;
  std::optional<std::int64_t> signed_value() const;

  // How a refusal describes this value: "boolean `true`", "integer `5`", "floating point `1.5`",
  // "string \"x\"", "unit value", "sequence", "map", "enum".
  std::string found() const;
  // "invalid type: {found}, expected {expected}", located at this value.
  Refusal invalid_type(std::string_view expected) const;
  // "invalid value: {found}, expected {expected}", located at this value.
  Refusal invalid_value(std::string_view expected) const;
  // Any message, located at this value.
  Refusal refuse(std::string message) const;
  // The location text ("detectors.phone.regions[0]"; empty at the top).
  std::string location() const;

  // The items of a sequence in order (refused with "invalid type: ..., expected {expected}"
  // when this is not one). Each item is located "{}[{}]". An empty plain value reads as an empty
  // sequence only when `empty_is_empty` is set.
  Status items(std::string_view expected, bool empty_is_empty,
               const std::function<Status(const Value& item)>& fn) const;
  // The entries of a map in order. The key is located where the map is (refusals about a key name
  // the map that holds it); the value is located by the key's text. Refused with "invalid type:
  // ..., expected {expected}" when this is not a map; an empty plain value is an empty map.
  Status entries(std::string_view expected, const std::function<Status(const Value& key, const Value& value)>& fn) const;

 private:
  friend struct Access;
  const Node* node_ = nullptr;
  const PathStep* path_ = nullptr;
  Context* ctx_ = nullptr;
  std::size_t depth_ = 0;
};

// ---- readers of scalar and list values ----

// YAML: a plain boolean only (quoted "true", yes and on are refused); JSON: true or false.
Result<bool> read_bool(const Value& v);
// Unsigned integers; refusals by the type's name ("u16", "u32", "u64"): a negative number, a
// fraction or a quoted number is of the wrong type (JSON: a negative number is of the wrong value),
// a number too large for the type of the wrong value.
Result<std::uint16_t> read_u16(const Value& v);
Result<std::uint32_t> read_u32(const Value& v);
Result<std::uint64_t> read_u64(const Value& v);
// Any integer or floating-point number, as the nearest 32-bit float ("f32" in refusals).
Result<float> read_f32(const Value& v);
// YAML: any scalar, taken as its text as written; JSON: a string. Lists and maps are refused with
// "expected a string".
Result<std::string> read_text(const Value& v);
// A value typed as a string: YAML plain scalars that read as null, booleans or numbers are refused
// (how values inside a setting's map are read).
Result<std::string> read_string(const Value& v);
// Unset for the null forms; otherwise like read_text. `expected` names the type in refusals
// ("a string", "path string").
Result<std::optional<std::string>> read_optional_text(const Value& v, std::string_view expected = "a string");
// A sequence of read_text items; an empty plain value is an empty list, ~ is refused.
Result<std::vector<std::string>> read_text_list(const Value& v);
// A sequence of read_string items; any null (an empty value included) is refused.
Result<std::vector<std::string>> read_string_list(const Value& v);
// One of the spellings (a scalar, quoted or not, compared exactly); the index. Refused with
// "unknown variant `{}`, expected {one_of(spellings)}".
Result<std::size_t> read_variant(const Value& v, std::span<const std::string_view> spellings);
// Any value as a JSON value: null forms, booleans and numbers (plain only) typed, every other
// scalar a string, sequences arrays, maps objects (keys by text, a repeated key keeps its last
// value). A tagged value is refused with "invalid type: enum, expected any valid JSON value".
Result<boost::json::value> read_json(const Value& v);

// Stores a read value into a field: `return read_into(read_bool(v), rec.flag);`
template <class T, class U>
Status read_into(Result<T>&& r, U& field) {
  if (!r) return kelp::make_unexpected(std::move(r.error()));
  field = std::move(*r);
  return {};
}

// "`a`", "`a` or `b`", or "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// ---- records ----

template <class R>
struct Field {
  std::string_view name;
  Status (*read)(const Value& v, R& record);
  bool required = false;
  // A second name read into the same field; a map holding both is refused as a repeat of `name`.
  std::string_view alias = {};
  // Read after the whole map was walked, in map order (options gathered beside a switch).
  bool deferred = false;
};

struct RecordOptions {
  // Keys that are not fields are skipped with their values instead of refused.
  bool ignore_unknown = false;
  // JSON only: the record may also be an array of its values in field order. Absent trailing
  // values keep their defaults; a missing required one is refused with "invalid length {n},
  // expected {expecting} with {fields} elements", more values than fields with "invalid length
  // {n}, expected fewer elements in array".
  bool json_array = false;
};

// The generic record walk behind read_record; `fields` is type-erased to keep it out of headers.
struct FieldView {
  std::string_view name;
  std::string_view alias;
  bool required;
  bool deferred;
};
Status read_fields(const Value& v, std::string_view expecting, std::span<const FieldView> fields,
                   const RecordOptions& options, const std::function<Status(std::size_t field, const Value& value)>& read);

// Reads a map (an empty plain value is an empty map) into `out`, which holds the defaults.
// `expecting` is the record's name in refusals ("struct RulesFile").
template <class R>
Status read_record(const Value& v, std::string_view expecting, std::span<const Field<R>> fields, R& out,
                   const RecordOptions& options = {}) {
  std::vector<FieldView> views;
  views.reserve(fields.size());
  for (const Field<R>& f : fields) views.push_back({f.name, f.alias, f.required, f.deferred});
  return read_fields(v, expecting, views, options,
                     [&](std::size_t i, const Value& value) { return fields[i].read(value, out); });
}

// ---- documents ----

// Reads a YAML text: `read(root, out)` on the root value, then the check for a second document.
Status read_yaml_root(std::string_view text, const std::function<Status(const Value& root)>& read);
// Reads a JSON value the same way.
Status read_json_root(const boost::json::value& value, const std::function<Status(const Value& root)>& read);

template <class R>
kelp::expected<R, std::string> read_yaml(std::string_view text, Status (*read)(const Value&, R&)) {
  R out{};
  Status s = read_yaml_root(text, [&](const Value& root) { return read(root, out); });
  if (!s) return kelp::make_unexpected(s.error().text());
  return out;
}

template <class R>
kelp::expected<R, std::string> read_json_value(const boost::json::value& value, Status (*read)(const Value&, R&)) {
  R out{};
  Status s = read_json_root(value, [&](const Value& root) { return read(root, out); });
  if (!s) return kelp::make_unexpected(s.error().text());
  return out;
}

// Parses JSON text (depth 128, valid UTF-8) and refuses a key repeated in one object with
// "duplicate field `{}` at line {} column {}", which a JSON value could not show.
kelp::expected<boost::json::value, std::string> parse_json_text(std::string_view text);

}  // namespace kelp_engine::doc
