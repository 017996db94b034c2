#pragma once
// The readers of scalar and list values of a configuration file, with their refusal texts.
#include <boost/json/fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/conf_value.h"

namespace kelp_text::conf {

// YAML: a plain boolean only (quoted "true", yes and on are refused); JSON: true or false.
[[nodiscard]] Result<bool> read_bool(const Value& v);
// Unsigned integers; refusals by the type's name ("u16", "u32", "u64"): a negative number, a
// fraction or a quoted number is of the wrong type (JSON: a negative number is of the wrong value),
// a number too large for the type of the wrong value.
[[nodiscard]] Result<std::uint16_t> read_u16(const Value& v);
[[nodiscard]] Result<std::uint32_t> read_u32(const Value& v);
[[nodiscard]] Result<std::uint64_t> read_u64(const Value& v);
// Any integer or floating-point number, as the nearest 32-bit float ("f32" in refusals).
[[nodiscard]] Result<float> read_f32(const Value& v);
// YAML: any scalar, taken as its text as written; JSON: a string. Lists and maps are refused with
// "expected a string".
[[nodiscard]] Result<std::string> read_text(const Value& v);
// A value typed as a string: YAML plain scalars that read as null, booleans or numbers are refused
// (how values inside a setting's map are read).
[[nodiscard]] Result<std::string> read_string(const Value& v);
// Unset for the null forms; otherwise like read_text. `expected` names the type in refusals
// ("a string", "path string").
[[nodiscard]] Result<std::optional<std::string>> read_optional_text(const Value& v,
                                                                 std::string_view expected = "a string");
// A sequence of read_text items; an empty plain value is an empty list, ~ is refused.
[[nodiscard]] Result<std::vector<std::string>> read_text_list(const Value& v);
// A sequence of read_string items; any null (an empty value included) is refused.
[[nodiscard]] Result<std::vector<std::string>> read_string_list(const Value& v);
// One of the spellings (a scalar, quoted or not, compared exactly; in YAML also a tag without a
// value, "!audit"; in JSON also a map of the spelling to null, {"audit": null}); the index.
// Refused with "unknown variant `{}`, expected {one_of(spellings)}"; in JSON a map of more or
// fewer keys with "invalid value: map, expected map with a single key", a value other than null
// with "invalid type: {found}, expected unit".
[[nodiscard]] Result<std::size_t> read_variant(const Value& v, std::span<const std::string_view> spellings);
// Any value as a JSON value: null forms, booleans and numbers (plain only) typed, every other
// scalar a string, sequences arrays, maps objects (keys by text, a repeated key keeps its last
// value). A tagged value is refused with "invalid type: enum, expected any valid JSON value".
[[nodiscard]] Result<boost::json::value> read_json(const Value& v);

}  // namespace kelp_text::conf
