#pragma once
// A value of a configuration file at its place in the document, as the strict reader's readers see
// it: its kind and text, how refusals describe and locate it, and its items and entries.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/expected.h"

namespace kelp_text::conf {

// 0-based line, column and byte offset in the YAML text.
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
  std::size_t offset = 0;
};

// One refusal. text() composes "{location}: {message} at line {} column {}" for YAML (the
// location is left out at the top, the position at line 1 column 1) and the message alone for
// JSON, whose refusals still know their location.
class Refusal {
 public:
  Refusal() = default;
  // A refusal placed nowhere (JSON, or a YAML error without a position).
  explicit Refusal(std::string message) : message_(std::move(message)) {}
  Refusal(std::string message, std::string location, std::optional<Mark> mark)
      : message_(std::move(message)), location_(std::move(location)), mark_(mark) {}
  // A refusal of a JSON reading: text() is the message alone, while location() still names the
  // place, for a reader that puts it in front.
  static Refusal in_json(std::string message, std::string location) {
    Refusal r(std::move(message), std::move(location), std::nullopt);
    r.message_only_ = true;
    return r;
  }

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
  bool message_only_ = false;
};

using Status = kelp::expected<void, Refusal>;
template <class T>
using Result = kelp::expected<T, Refusal>;

// How refusals of a JSON reading describe the value they found. YAML readings always use the
// YAML words.
enum class Wording : std::uint8_t {
  yaml,  // null is "unit value", a float is written in fixed notation ("100000.0")
  json,  // null is "null", a float is written as the JSON writer writes it ("1e5")
};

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
  [[nodiscard]] Status open() const;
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
  // "string \"x\"", "unit value", "sequence", "map", "enum" (JSON in its own words: see Wording).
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
  [[nodiscard]] Status items(std::string_view expected, bool empty_is_empty,
                             const std::function<Status(const Value& item)>& fn) const;
  // The entries of a map in order. The key is located where the map is (refusals about a key name
  // the map that holds it); the value is located by the key's text. Refused with "invalid type:
  // ..., expected {expected}" when this is not a map; an empty plain value is an empty map.
  [[nodiscard]] Status entries(std::string_view expected,
                               const std::function<Status(const Value& key, const Value& value)>& fn) const;

 private:
  friend struct Access;
  const Node* node_ = nullptr;
  const PathStep* path_ = nullptr;
  Context* ctx_ = nullptr;
  std::size_t depth_ = 0;
};

// "`a`", "`a` or `b`", or "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

}  // namespace kelp_text::conf
