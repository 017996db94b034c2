#include "config/policy.h"

#include "engine/doc_reader.h"

namespace kelp_config {
namespace {

namespace doc = kelp_engine::doc;
using doc::Field;
using doc::Status;
using doc::Value;

const Field<Policy> kPolicyFields[] = {
    {"version", [](const Value& v, Policy& p) { return doc::read_into(doc::read_u32(v), p.version); }},
    {"lock",
     [](const Value& v, Policy& p) -> Status {
       std::map<std::string, boost::json::value> lock;
       Status s = v.entries("a map", [&](const Value& key, const Value& value) -> Status {
         auto j = doc::read_json(value);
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
       auto text = doc::read_optional_text(v, "path string");
       if (!text) return kelp::make_unexpected(std::move(text.error()));
       if (*text)
         p.extra_rules = std::filesystem::path(std::move(**text));
       else
         p.extra_rules.reset();
       return {};
     }},
};

Status read_policy(const Value& v, Policy& out) { return doc::read_record<Policy>(v, "struct Policy", kPolicyFields, out); }

}  // namespace

kelp::expected<Policy, std::string> policy_from_yaml(std::string_view text) {
  return doc::read_yaml<Policy>(text, read_policy);
}

}  // namespace kelp_config
