#include "config/schemas.h"

#include <boost/json.hpp>

#include "config/json_schema.h"
#include "config/policy.h"
#include "config/rules_store.h"
#include "config/settings_fields.h"
#include "engine/rules_file.h"
#include "engine/rules_schema.h"

namespace kelp_config {

namespace bj = boost::json;

using schema::Generator;
using schema::Record;

namespace {

// The settings' record, records and enumerations come from their one description.
bj::value config_document() {
  Generator gen;
  bj::object settings = settings_fields::schema(gen);
  return gen.root("Settings", std::move(settings));
}

bj::value policy_document() {
  const Policy defaults;
  Generator gen;
  Record r;
  r.key("version", schema::uint32(), {}, defaults.version);
  r.key("lock", schema::any_map(),
        "Settings forced to a value, by dotted path: `behavior.mode: redact`.\nPaths starting with `rules.` lock "
        "parts of the rules file, such as\n`rules.detectors.email: on`.",
        bj::object());
  r.key("extra_rules", schema::nullable(schema::string()),
        "A rules file whose dictionary, regex rules and allowlist are added to the user's.", nullptr);
  return gen.root("Policy", r.build("The managed policy, written by an IT team. Read only for the app."));
}

}  // namespace

std::map<std::string, bj::value> schemas() {
  std::map<std::string, bj::value> out;
  out.emplace("config", config_document());
  bj::value rules = kelp_engine::rules_schema();
  set_allowlist_default(rules);
  out.emplace("rules", std::move(rules));
  out.emplace("policy", policy_document());
  return out;
}

}  // namespace kelp_config
