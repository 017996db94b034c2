#pragma once
// The organisation's managed policy: settings and rule parts forced to a value by dotted path, and
// an optional extra rules file whose entries are added to the user's.
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.h"

namespace kelp_config {

struct Policy {
  std::uint32_t version = 0;  // read, never checked
  // Dotted path ("behavior.mode", "rules.detectors.email") to the forced value, in byte order.
  std::map<std::string, boost::json::value> lock;
  std::optional<std::filesystem::path> extra_rules;
  friend bool operator==(const Policy&, const Policy&) = default;
};

// Reads the policy file's text strictly (keys `version`, `lock`, `extra_rules`), with located
// refusal texts.
[[nodiscard]] kelp::expected<Policy, std::string> policy_from_yaml(std::string_view text);

}  // namespace kelp_config
