#pragma once
// JSON that stands inside a text without being the whole text: tools log request bodies ("request
// logged: {"body": ...}"), print a status line before their JSON answer, and so on. Read as text,
// its strings are hidden by their escapes ("\"password\": ", "\u0040"); found, they are handled as
// the strings of JSON text are.
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace kelp_engine {

// The byte ranges of the objects and arrays inside `text` that parse whole as JSON, in text order
// and not overlapping, each the first that parses from its opening bracket on. Only brackets that
// open something holding strings are tried: an object (its first member name) or an array whose
// first element is a string, an object or an array; "[0]" and "{ return x; }" are never JSON here.
// The search is bounded (a few passes over the text), so a text of many unclosed brackets costs
// little; past the bound, what was found is answered.
std::vector<std::pair<std::size_t, std::size_t>> embedded_json(std::string_view text);

}  // namespace kelp_engine
