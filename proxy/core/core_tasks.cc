// What the core's periodic tasks do each round: maintenance and the desktop-app check.
#include <spdlog/fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "proxy/core/core.h"
#include "intercept/launch.h"

namespace kelp_proxy {

void Core::maintain() {
  // Read each round, so a changed retention takes effect at the next one.
  const std::uint32_t days = config()->settings.logging.activity_retention_days;
  if (auto purged = vault->purge_expired(); !purged) {
    spdlog::warn("vault purge failed error=\"{}\"", purged.error().message());
  } else if (*purged > 0) {
    spdlog::info("expired vault entries purged entries={}", *purged);
    // The status carries the vault's figures: a new version, so that the window and the status
    // stream show the smaller vault now rather than at the next exchange.
    stats.update([](StatusSnapshot&) {});
  }
  if (auto purged = activity.purge(days); !purged) {
    spdlog::warn("activity purge failed error=\"{}\"", purged.error().message);
  }
}

void Core::check_desktop_apps() {
  const std::shared_ptr<const kelp_config::Config> current = config();
  const kelp_config::Interception& interception = current->settings.interception;
  std::vector<std::string> unprotected;
  if (interception.enabled) {
    for (const std::string& name : interception.apps) {
      const kelp_intercept::launch::DesktopApp* app = kelp_intercept::launch::desktop_app(name);
      if (!app) continue;
      auto state = kelp_intercept::launch::proxy_state(*app, interception.port, *processes_);
      // An unreadable process list counts the app as protected, but is said in the log: the
      // warning would otherwise never show.
      if (!state) spdlog::warn("desktop app check could not list processes app={} error=\"{}\"", name, state.error().message());
      if (state && *state == true) unprotected.push_back(name);
    }
  }
  if (stats.snapshot().desktop_unprotected == unprotected) return;
  if (!unprotected.empty()) spdlog::warn("desktop apps running without Kelp apps={}", unprotected);
  stats.set_desktop_unprotected(std::move(unprotected));
}

}  // namespace kelp_proxy
