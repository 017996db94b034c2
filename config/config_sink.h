#pragma once
// Where a reloaded configuration goes: the proxy core implements ConfigSink; the watcher hands it
// every reload's outcome through a reaction.
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "config/error.h"
#include "config/settings.h"
#include "platform/expected.h"

namespace kelp_config {

class ConfigSink {
 public:
  virtual ~ConfigSink() = default;
  // Installs the configuration, or keeps the running one and returns why not; either way the
  // sink logs and publishes the outcome itself. Safe to call from any thread.
  [[nodiscard]] virtual kelp::expected<void, std::string> apply(std::shared_ptr<const Config> config) = 0;
  // A configuration file that did not load: the running configuration stays and the error text
  // is shown until a later configuration is applied.
  virtual void config_load_failed(const std::string& error) = 0;
};

using LoadResult = kelp::expected<Config, ConfigError>;
// What to do with the outcome of one reload; runs on the watcher's thread.
using Reaction = std::function<void(LoadResult)>;
using AppSettingsHook = std::function<void(const AppSettings&)>;

// The usual reaction: a load error goes to `config_load_failed` as its text; a configuration to
// `apply`, and when the sink takes it, its app section to `apply_app_settings` (the login item,
// tray and Dock follow the file). A configuration the sink refuses changes nothing more.
Reaction apply_to(std::shared_ptr<ConfigSink> sink, AppSettingsHook apply_app_settings);

}  // namespace kelp_config
