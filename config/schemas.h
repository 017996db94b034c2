#pragma once
// The JSON Schemas of the three configuration files, served to editors and tools: "config"
// (config.yaml), "policy" (the managed policy file) and "rules" (rules.yaml). Each is built afresh
// from the records and their defaults on every call; the descriptions are user-facing texts. The
// rules document is the rules model's, with the built-in allowlist as the allowlist's default.
#include <boost/json/value.hpp>
#include <map>
#include <string>

namespace kelp_config {

// The three documents by name, in name order: "config", "policy", "rules".
std::map<std::string, boost::json::value> schemas();

}  // namespace kelp_config
