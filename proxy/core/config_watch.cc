#include "proxy/core/config_watch.h"

#include <spdlog/spdlog.h>

namespace kelp_proxy {

std::optional<kelp_config::watch::Watcher> watch_config(const kelp_config::Paths& paths, std::shared_ptr<Core> core,
                                                        kelp_config::AppSettingsHook apply_app_settings,
                                                        kelp_config::watch::Options options) {
  auto watcher = kelp_config::watch::Watcher::spawn(
      paths, kelp_config::apply_to(std::move(core), std::move(apply_app_settings)), options);
  if (!watcher) {
    spdlog::warn("can't watch the configuration files; changes need a restart error=\"{}\"", watcher.error());
    return std::nullopt;
  }
  return std::move(*watcher);
}

}  // namespace kelp_proxy
