#pragma once
// The static description of one readable kind of file, and how a file name is matched to it.
#include <boost/json/fwd.hpp>
#include <span>
#include <string_view>

namespace kelp_docs {

struct Format {
  std::string_view name;   // type id, lower-case ASCII, unique in the registry
  std::string_view label;  // shown to the user; also the text of TypeDisabled
  std::span<const std::string_view> extensions;  // lower case, without the dot
  std::span<const std::string_view> mime_types;
  bool guard = false;  // true for the document kinds the browser side guards

  // Whether the name's extension (after the last dot of the last path component, unless that dot
  // is first or last) or its dot-name (".env.local" gives "env") is one of `extensions`. The name
  // is Unicode lower-cased first; "/" and "\" both separate path components.
  bool matches_name(std::string_view file_name) const;
};

// {"name", "label", "extensions", "mime_types", "guard"}: the browser side's entry for the format.
boost::json::object to_json(const Format& f);

}  // namespace kelp_docs
