#pragma once
// The configuration watcher started for a running core: outside edits of config.yaml, rules.yaml
// and the policy file are reloaded and handed to Core::apply (or, when they do not load, to
// Core::config_load_failed), and the app section of an applied configuration to
// `apply_app_settings`.
#include <memory>
#include <optional>

#include "config/watcher.h"
#include "proxy/core/core.h"

namespace kelp_proxy {

// None when the watcher cannot start, which is logged ("can't watch the configuration files;
// changes need a restart"); the app runs on without it.
std::optional<kelp_config::watch::Watcher> watch_config(const kelp_config::Paths& paths, std::shared_ptr<Core> core,
                                                        kelp_config::AppSettingsHook apply_app_settings,
                                                        kelp_config::watch::Options options = {});

}  // namespace kelp_proxy
