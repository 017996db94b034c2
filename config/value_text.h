#pragma once
// How the settings' JSON reader describes a value in its messages. Unlike the file reader's
// description, a JSON null reads "null" here.
#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>

namespace kelp_config {

// "null", "boolean `true`", "integer `-1`", "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe_json(const boost::json::value& v);

}  // namespace kelp_config
