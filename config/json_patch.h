#pragma once
// The JSON operations under settings changes and policy locks: merge patches, the dotted paths a
// change touches, and forcing a value at a dotted path.
#include <boost/json/fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelp_config {

// JSON merge patch: members of an object patch are applied in order (null removes); anything
// else replaces the target by a copy of the patch.
void merge_patch(boost::json::value& target, const boost::json::value& patch);

// Dotted paths at which `old` and `now` differ: objects member by member (names in byte order,
// a missing member counting as null), everything else compared whole (1 and 1.0 differ).
std::vector<std::string> changed_paths(const boost::json::value& old, const boost::json::value& now,
                                       std::string_view prefix);

// Forces `value` at the dotted path inside `root`. A member that is an object with "enabled" takes
// a boolean, or a text ("true", "yes", "on" mean on), into that switch only. Errors: "{} is not a
// section", "no such setting".
std::optional<std::string> set_path(boost::json::value& root, std::string_view dotted,
                                    const boost::json::value& value);

}  // namespace kelp_config
