#include "config/patch.h"

#include <boost/json/value.hpp>

#include "config/settings_json.h"
#include "config/settings_yaml.h"

namespace kelp_config {

kelp::expected<Settings, ConfigError> patch_settings(const Config& config, const boost::json::value& patch) {
  auto current = settings_to_json(config.settings);
  if (!current) return kelp::unexpected(ConfigError::invalid(std::move(current.error())));
  boost::json::value candidate = *current;
  merge_patch(candidate, patch);
  for (const std::string& path : changed_paths(*current, candidate, ""))
    if (config.is_locked(path)) return kelp::unexpected(ConfigError::locked(path));
  // A patch that is not an object replaces the whole document, which shows as one change at the
  // empty path that no lock covers; an array in the positional form still reads back as settings,
  // so its values are checked against the locks by comparing what was read.
  const bool replaced = !candidate.is_object();
  auto next = settings_from_json(std::move(candidate));
  if (!next) return kelp::unexpected(ConfigError::invalid(std::move(next.error())));
  if (replaced && !config.locked.empty()) {
    auto read = settings_to_json(*next);
    if (!read) return kelp::unexpected(ConfigError::invalid(std::move(read.error())));
    for (const std::string& path : changed_paths(*current, *read, ""))
      if (config.is_locked(path)) return kelp::unexpected(ConfigError::locked(path));
  }
  if (auto built = build(*next, config.user_rules, config.policy); !built)
    return kelp::unexpected(std::move(built.error()));
  return std::move(*next);
}

kelp::expected<void, ConfigError> check_rules(const Config& config, const RulesFile& rules) {
  const boost::json::value old = kelp_engine::rules_to_json(config.user_rules);
  const boost::json::value now = kelp_engine::rules_to_json(rules);
  for (const std::string& path : changed_paths(old, now, "rules"))
    if (config.is_locked(path)) return kelp::unexpected(ConfigError::locked(path));
  if (auto built = build(config.settings, rules, config.policy); !built)
    return kelp::unexpected(std::move(built.error()));
  return {};
}

kelp::expected<void, ConfigError> save_settings(const Paths& paths, const Settings& settings) {
  const auto target = paths.settings_file();
  auto text = settings_to_yaml(settings);
  if (!text)
    return kelp::unexpected(
        ConfigError::write(target, std::make_error_code(std::errc::illegal_byte_sequence), std::move(text.error())));
  return save_file(target, *text);
}

}  // namespace kelp_config
