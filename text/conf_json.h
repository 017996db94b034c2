#pragma once
// A configuration file's JSON form read through the same readers as its YAML text, with the JSON
// typing (a number is never a string) and no location in the refusal text; and JSON text parsed
// with a repeated key refused.
#include <boost/json/fwd.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "platform/expected.h"
#include "text/conf_value.h"

namespace kelp_text::conf {

// Reads a JSON value: `read(root)` on the root value; refusals describe values in `wording`.
[[nodiscard]] Status read_json_root(const boost::json::value& value,
                                    const std::function<Status(const Value& root)>& read,
                                    Wording wording = Wording::yaml);

// The record of a JSON value, `read` filling a default-made R; the text of the refusal on failure.
template <class R>
[[nodiscard]] kelp::expected<R, std::string> read_json_value(const boost::json::value& value,
                                                             Status (*read)(const Value&, R&),
                                                             Wording wording = Wording::yaml) {
  R out{};
  Status s = read_json_root(value, [&](const Value& root) { return read(root, out); }, wording);
  if (!s) return kelp::make_unexpected(s.error().text());
  return out;
}

// Parses JSON text (depth 128, valid UTF-8) and refuses a key repeated in one object with
// "duplicate field `{}` at line {} column {}", which a JSON value could not show.
[[nodiscard]] kelp::expected<boost::json::value, std::string> parse_json_text(std::string_view text);

}  // namespace kelp_text::conf
