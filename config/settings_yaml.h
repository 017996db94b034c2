#pragma once
// config.yaml: the settings written as one block-style YAML document, and read back strictly.
#include <string>
#include <string_view>

#include "config/settings.h"
#include "platform/expected.h"

namespace kelp_config {

// Every key in declaration order, unset optional values as null; the legacy app keys and the old
// name placeholder_hint are never written. Fails only for a path that is not UTF-8.
kelp::expected<std::string, std::string> settings_to_yaml(const Settings& s);

}  // namespace kelp_config
