#pragma once
// For the configuration tests: a JSON document written in the test, parsed (the text must be
// valid JSON).
#include <boost/json/value.hpp>
#include <string_view>

#include "text/json.h"

namespace kelp_config::test_support {

inline boost::json::value J(std::string_view text) { return *kelp_text::json::parse(text); }

}  // namespace kelp_config::test_support
