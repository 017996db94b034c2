#pragma once
// config.yaml: the settings written as one block-style YAML document, and read back strictly.
#include <string>
#include <string_view>

#include "config/settings.h"
#include "platform/expected.h"

namespace kelp_config {

// Every key in declaration order, unset optional values as null; the legacy app keys and the old
// name placeholder_hint are never written. Fails only for a path that is not UTF-8.
[[nodiscard]] kelp::expected<std::string, std::string> settings_to_yaml(const Settings& s);

// Reads config.yaml's text. Absent keys and sections take their defaults (a provider that is
// given must name its upstream); unknown and repeated keys, enumeration strings not accepted and
// values of the wrong type are refused with one located text, such as
//   proxy.listen: invalid IP address syntax at line 3 column 11
[[nodiscard]] kelp::expected<Settings, std::string> settings_from_yaml(std::string_view text);

}  // namespace kelp_config
