#pragma once
// Settings and rules changes: a change is laid over the current configuration, refused when it
// touches a path the managed policy locks, validated by building a whole configuration from it,
// and only then saved. The caller serialises changes and reloads with load() after a save.
#include <boost/json/fwd.hpp>

#include "config/config.h"
#include "config/error.h"
#include "config/json_patch.h"
#include "config/paths.h"
#include "config/settings.h"
#include "platform/expected.h"

namespace kelp_config {

// The settings after the JSON merge patch `patch` is laid over the effective settings (so the
// policy's forced values are kept). Refused with `locked` for the first changed path a lock
// covers, `invalid` when the result does not read back, or any error of build(). Saves nothing.
[[nodiscard]] kelp::expected<Settings, ConfigError> patch_settings(const Config& config,
                                                                   const boost::json::value& patch);

// Whether `rules` may replace the user's rules: no changed "rules." path is locked and the
// configuration still builds. Saves nothing.
[[nodiscard]] kelp::expected<void, ConfigError> check_rules(const Config& config, const RulesFile& rules);

// Writes config.yaml (mode 0600, replaced through a flushed temporary file).
[[nodiscard]] kelp::expected<void, ConfigError> save_settings(const Paths& paths, const Settings& settings);

}  // namespace kelp_config
