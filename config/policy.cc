#include "config/policy.h"

#include "text/conf_reader.h"

namespace kelp_config {
namespace {

namespace conf = kelp_text::conf;
using conf::Field;
using conf::Status;
using conf::Value;

const Field<Policy> kPolicyFields[] = {
    {"version", [](const Value& v, Policy& p) { return conf::read_into(conf::read_u32(v), p.version); }},
    {"lock",
     [](const Value& v, Policy& p) -> Status {
       std::map<std::string, boost::json::value> lock;
       Status s = v.entries("a map", [&](const Value& key, const Value& value) -> Status {
         auto j = conf::read_json(value);
         if (!j) return kelp::make_unexpected(std::move(j.error()));
         // A key given twice keeps its last value.
         lock[std::string(key.text())] = std::move(*j);
         return {};
       });
       if (!s) return s;
       p.lock = std::move(lock);
       return {};
     }},
    {"extra_rules",
     [](const Value& v, Policy& p) -> Status {
       auto text = conf::read_optional_text(v, "path string");
       if (!text) return kelp::make_unexpected(std::move(text.error()));
       if (*text)
         p.extra_rules = std::filesystem::path(std::move(**text));
       else
         p.extra_rules.reset();
       return {};
     }},
};

Status read_policy(const Value& v, Policy& out) { return conf::read_record<Policy>(v, "struct Policy", kPolicyFields, out); }

}  // namespace

kelp::expected<Policy, std::string> policy_from_yaml(std::string_view text) {
  return conf::read_yaml<Policy>(text, read_policy);
}

}  // namespace kelp_config
