#pragma once
// One loaded and validated configuration: the effective settings (the policy's forced values
// written in), the user's rules as read, the rules in force (plus the policy's extra rules, with
// the rule locks applied), the policy and its locked paths. Immutable once built; the proxy core
// swaps a new one in whole.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "config/error.h"
#include "config/paths.h"
#include "config/policy.h"
#include "config/rules_store.h"
#include "config/settings.h"
#include "engine/rules.h"
#include "platform/expected.h"

namespace kelp_config {

using kelp_engine::CompiledRules;
using kelp_engine::EngineOptions;
using kelp_engine::RulesError;

struct Config {
  Settings settings;
  RulesFile user_rules;
  RulesFile rules;
  std::optional<Policy> policy;
  std::set<std::string> locked;  // the policy's lock keys as written ("rules." prefix kept)

  // A lock covers the path when they are equal or one lies below the other.
  bool is_locked(std::string_view dotted) const;
  EngineOptions engine_options() const;
  [[nodiscard]] kelp::expected<CompiledRules, RulesError> compile_rules_with(
      std::shared_ptr<const kelp_engine::EntityRecognizer> recognizer) const;

  friend bool operator==(const Config&, const Config&) = default;
};

// Reads config.yaml, rules.yaml and the policy file (a missing or blank file gives the defaults or
// no policy) and builds the configuration; the first error ends it. Reads only.
[[nodiscard]] kelp::expected<Config, ConfigError> load(const Paths& paths);

// Applies the policy (extra rules, then each lock in key order), validates the settings and
// compiles the rules in force to prove they compile. Reads nothing but the extra rules file.
[[nodiscard]] kelp::expected<Config, ConfigError> build(Settings settings, RulesFile user_rules,
                                                        std::optional<Policy> policy);

}  // namespace kelp_config
