#pragma once
// A configuration file's YAML text read into a record. One document (a second is refused),
// anchors and aliases honoured with the alias expansion bounded to 100 times the document's parse
// events, maps and lists nested at most 128 deep. Scalars are typed by the reader asking for them:
// plain true/True/TRUE and false/... are booleans; ~, null, Null, NULL and an empty plain value are
// null; plain YAML 1.2 integers (decimal, 0x, 0o, 0b, optional +; 0123 is text) and floats (.inf,
// .nan too) are numbers; quoted and block scalars are always strings. Text that is not UTF-8 or
// holds a NUL character is refused before parsing.
#include <functional>
#include <string>
#include <string_view>

#include "platform/expected.h"
#include "text/conf_value.h"

namespace kelp_text::conf {

// Reads a YAML text: `read(root)` on the root value, then the check for a second document.
[[nodiscard]] Status read_yaml_root(std::string_view text, const std::function<Status(const Value& root)>& read);

// The record of a YAML text, `read` filling a default-made R; the text of the refusal on failure.
template <class R>
[[nodiscard]] kelp::expected<R, std::string> read_yaml(std::string_view text, Status (*read)(const Value&, R&)) {
  R out{};
  Status s = read_yaml_root(text, [&](const Value& root) { return read(root, out); });
  if (!s) return kelp::make_unexpected(s.error().text());
  return out;
}

}  // namespace kelp_text::conf
