#pragma once
// A JSON-shaped value written as block-style YAML, for files a person may also edit: maps and
// lists in block style, strings plain where that reads back as the same string, else
// double-quoted with escapes.
#include <boost/json/fwd.hpp>
#include <string>

namespace kelp_config {

std::string yaml_block(const boost::json::value& v);

}  // namespace kelp_config
