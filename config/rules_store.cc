#include "config/rules_store.h"

#include <boost/json/value.hpp>

#include "text/conf_reader.h"

namespace kelp_config {
namespace {

namespace conf = kelp_text::conf;

// Whether a rules text names an allowlist: the one key looked at; every other key is skipped.
struct Probe {
  bool allowlist = false;
};

const conf::Field<Probe> kProbeFields[] = {
    {"allowlist", [](const conf::Value& v, Probe& p) -> conf::Status {
       if (auto s = v.open(); !s) return s;
       p.allowlist = !v.null_form();
       return {};
     }},
};

conf::Status read_probe(const conf::Value& v, Probe& out) {
  conf::RecordOptions o;
  o.ignore_unknown = true;
  return conf::read_record<Probe>(v, "struct Probe", kProbeFields, out, o);
}

}  // namespace

RulesFile default_rules() {
  RulesFile r;
  r.allowlist = default_allowlist();
  return r;
}

kelp::expected<RulesFile, std::string> rules_from_yaml(std::string_view text) {
  auto rules = kelp_engine::rules_from_yaml(text);
  if (!rules) return rules;
  auto probe = conf::read_yaml<Probe>(text, read_probe);
  if (!probe) return kelp::unexpected(std::move(probe.error()));
  if (!probe->allowlist) rules->allowlist = default_allowlist();
  return rules;
}

kelp::expected<RulesFile, std::string> rules_from_json(const boost::json::value& value) {
  const bool named = value.is_object() && value.get_object().contains("allowlist");
  auto rules = kelp_engine::rules_from_json(value);
  if (rules && !named) rules->allowlist = default_allowlist();
  return rules;
}

kelp::expected<std::optional<RulesFile>, ConfigError> read_rules(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return kelp::unexpected(std::move(text.error()));
  if (!*text) return std::optional<RulesFile>();
  auto rules = rules_from_yaml(**text);
  if (!rules) return kelp::unexpected(ConfigError::parse(path, std::move(rules.error())));
  return std::optional<RulesFile>(std::move(*rules));
}

kelp::expected<RulesFile, ConfigError> parse_rules(std::string_view text) {
  auto rules = rules_from_yaml(text);
  if (!rules) return kelp::unexpected(ConfigError::parse("(rules)", std::move(rules.error())));
  return std::move(*rules);
}

kelp::expected<void, ConfigError> save_rules(const Paths& paths, const RulesFile& rules) {
  return save_file(paths.rules_file(), kelp_engine::rules_to_yaml(rules));
}

void set_allowlist_default(boost::json::value& schema) {
  boost::json::value* member = nullptr;
  if (auto* root = schema.if_object())
    if (auto* props = root->if_contains("properties"); props && props->is_object())
      member = props->get_object().if_contains("allowlist");
  if (member == nullptr || !member->is_object()) return;
  boost::json::array list;
  for (const std::string& s : default_allowlist()) list.emplace_back(s);
  member->get_object()["default"] = std::move(list);
}

}  // namespace kelp_config
