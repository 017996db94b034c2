#include "config/config.h"

#include <boost/json/value.hpp>

#include "config/json_patch.h"
#include "config/settings_json.h"
#include "config/settings_yaml.h"
#include "config/validate.h"

namespace kelp_config {

bool Config::is_locked(std::string_view dotted) const {
  for (const std::string& k : locked) {
    if (k == dotted) return true;
    if (dotted.size() > k.size() && dotted.starts_with(k) && dotted[k.size()] == '.') return true;
    if (k.size() > dotted.size() && std::string_view(k).starts_with(dotted) && k[dotted.size()] == '.') return true;
  }
  return false;
}

EngineOptions Config::engine_options() const {
  EngineOptions o;
  o.placeholder_format = settings.behavior.placeholder_format;
  o.fuzzy_restore = settings.behavior.fuzzy_restore;
  return o;
}

kelp::expected<CompiledRules, RulesError> Config::compile_rules_with(
    std::shared_ptr<const kelp_engine::EntityRecognizer> recognizer) const {
  return CompiledRules::compile(rules, engine_options(), std::move(recognizer));
}

kelp::expected<Config, ConfigError> load(const Paths& paths) {
  Settings settings;
  {
    auto text = read_text(paths.settings_file());
    if (!text) return kelp::unexpected(std::move(text.error()));
    if (*text) {
      auto s = settings_from_yaml(**text);
      if (!s) return kelp::unexpected(ConfigError::parse(paths.settings_file(), std::move(s.error())));
      settings = std::move(*s);
    }
  }
  auto user = read_rules(paths.rules_file());
  if (!user) return kelp::unexpected(std::move(user.error()));
  RulesFile user_rules = *user ? std::move(**user) : default_rules();

  std::optional<Policy> policy;
  {
    auto text = read_text(paths.policy_file);
    if (!text) return kelp::unexpected(std::move(text.error()));
    if (*text) {
      auto p = policy_from_yaml(**text);
      if (!p) return kelp::unexpected(ConfigError::parse(paths.policy_file, std::move(p.error())));
      policy = std::move(*p);
    }
  }
  return build(std::move(settings), std::move(user_rules), std::move(policy));
}

namespace {

template <class T>
void append(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// The policy's part of build: extra rules appended, locks forced into the JSON forms, both read
// back. `settings`, `rules` and `locked` are replaced only on success.
kelp::expected<void, ConfigError> apply_policy(const Policy& policy, Settings& settings, RulesFile& rules,
                                               std::set<std::string>& locked) {
  if (policy.extra_rules) {
    auto extra = read_rules(*policy.extra_rules);
    if (!extra) return kelp::unexpected(std::move(extra.error()));
    if (!*extra)
      return kelp::unexpected(ConfigError::read(*policy.extra_rules,
                                                std::make_error_code(std::errc::no_such_file_or_directory),
                                                "extra rules file not found"));
    append(rules.dictionary, (*extra)->dictionary);
    append(rules.regex, (*extra)->regex);
    append(rules.allowlist, (*extra)->allowlist);
  }
  auto sj = settings_to_json(settings);
  // Settings read from a file always have UTF-8 paths; one built in memory may not.
  if (!sj) return kelp::unexpected(ConfigError::policy_lock("(settings)", std::move(sj.error())));
  boost::json::value rj = kelp_engine::rules_to_json(rules);

  std::set<std::string> keys;
  for (const auto& [key, value] : policy.lock) {
    static constexpr std::string_view kRules = "rules.";
    const bool on_rules = std::string_view(key).starts_with(kRules);
    auto err = on_rules ? set_path(rj, std::string_view(key).substr(kRules.size()), value) : set_path(*sj, key, value);
    if (err) return kelp::unexpected(ConfigError::policy_lock(key, std::move(*err)));
    keys.insert(key);
  }
  auto s = settings_from_json(std::move(*sj));
  if (!s) return kelp::unexpected(ConfigError::policy_lock("(settings)", std::move(s.error())));
  auto r = kelp_engine::rules_from_json(rj);
  if (!r) return kelp::unexpected(ConfigError::policy_lock("(rules)", std::move(r.error())));
  settings = std::move(*s);
  rules = std::move(*r);
  locked = std::move(keys);
  return {};
}

}  // namespace

kelp::expected<Config, ConfigError> build(Settings settings, RulesFile user_rules, std::optional<Policy> policy) {
  Config c;
  c.rules = user_rules;
  if (policy) {
    if (auto r = apply_policy(*policy, settings, c.rules, c.locked); !r) return kelp::unexpected(std::move(r.error()));
  }
  if (auto msg = validate_settings(settings)) return kelp::unexpected(ConfigError::invalid(std::move(*msg)));
  c.settings = std::move(settings);
  c.user_rules = std::move(user_rules);
  c.policy = std::move(policy);
  if (auto compiled = c.compile_rules_with(nullptr); !compiled)
    return kelp::unexpected(ConfigError::rules(std::move(compiled.error())));
  return c;
}

}  // namespace kelp_config
