#pragma once
// The JSON Schema (2020-12) of the rules document, for the people who edit rules.yaml: every key
// with its description and, where the record has one, its default. Each named record is one
// definition under "$defs"; option records are merged into their Setting definitions.
#include <boost/json/fwd.hpp>

namespace kelp_engine {

// The whole schema document. The allowlist's default is the record's (empty); the configuration
// library puts its built-in allowlist there.
boost::json::value rules_schema();

}  // namespace kelp_engine
