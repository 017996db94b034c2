#pragma once
// How the settings readers describe values and accepted names in their messages.
#include <boost/json/fwd.hpp>
#include <span>
#include <string>
#include <string_view>

namespace kelp_config {

// "null", "boolean `true`", "integer `-1`", "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe_json(const boost::json::value& v);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

}  // namespace kelp_config
