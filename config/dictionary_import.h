#pragma once
// Import of dictionary term lists (client, project or code names) into the rules file: a list in
// one of three formats is read into dictionary entries, and new entries are merged into a
// dictionary without duplicates. Reading is all or nothing: the first bad row ends it, so a list
// that does not read changes nothing.
#include <boost/json/fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/error.h"
#include "engine/rules_file.h"
#include "platform/expected.h"
#include "text/conf_value.h"

namespace kelp_config::dictionary {

// "csv": term[,type[,match_case]] per line, with an optional "term" header on the first line
//        (a tab separates instead when the first line has a tab and no comma);
// "yaml": a list of terms or of {term, type, match_case} maps, or a rules file's `dictionary`;
// "text": one term per line; blank lines and lines starting with "#" are skipped.
enum class ListFormat { csv, yaml, text };

std::string_view to_string(ListFormat format);
std::optional<ListFormat> list_format_from_string(std::string_view text);

// The format as a JSON value gives it (the `format` of an import request): the string "csv",
// "yaml" or "text", or a map of one of them to null ({"csv": null}). Refused with "unknown
// variant `{}`, expected one of `csv`, `yaml`, `text`" (other capitalisations included), "invalid
// value: map, expected map with a single key", "invalid type: {}, expected unit" for a member
// value other than null, and "invalid type: {}, expected string or map" for any other value. The
// refusal is located at the value, so the reader of a request names the member it came from.
[[nodiscard]] kelp_text::conf::Result<ListFormat> read_list_format(const kelp_text::conf::Value& v);
// The same for a JSON value on its own: the refusal's message alone, values described in JSON's
// words ("invalid type: null, expected string or map").
[[nodiscard]] kelp::expected<ListFormat, std::string> list_format_from_json(const boost::json::value& v);

// Reads a list into entries, in input order (duplicates kept). A row without a type gets
// `default_type`, which must be a valid kind as given; a row's own type is trimmed and
// upper-cased first. Errors: invalid (a bad kind or match_case, with its row), or a parse error
// at "(list)" for YAML that does not read or has another shape.
[[nodiscard]] kelp::expected<std::vector<kelp_engine::DictionaryEntry>, ConfigError> parse_list(
    std::string_view text, ListFormat format, std::string_view default_type, bool default_match_case);

// Appends the entries whose (type, term) is not in `dictionary` yet, the term compared without
// case unless the entry matches case; returns how many were appended. Existing entries stay as
// they are.
std::size_t merge_terms(std::vector<kelp_engine::DictionaryEntry>& dictionary,
                        std::vector<kelp_engine::DictionaryEntry> entries);

}  // namespace kelp_config::dictionary
