#pragma once
// Inside the strict reader: how a scalar is typed (YAML 1.2's core schema as the configuration
// files take it) and how numbers are written in refusals.
#include <string>
#include <string_view>

#include "text/conf_node.h"

namespace kelp_text::conf {

// Tags of the core schema start with this.
inline constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

// Types a plain scalar by its text: null, boolean, integer (decimal, 0x, 0o, 0b), float or string.
void type_plain(Node& n);
// Types a scalar by its tag and style: untagged plain ones as type_plain, quoted ones and !!str
// as strings, other core tags as plain, any other tag as tagged.
void type_scalar(Node& n);

// A 128-bit magnitude in decimal.
std::string u128_text(u128 v);
// A double as it is shown in refusals: shortest digits, no exponent, ".0" on integral values.
std::string float_text(double d);

}  // namespace kelp_text::conf
