#include "app/register_host.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <system_error>

#include "proxy/bridge/native_manifest.h"

namespace kelp_app {

void register_native_host() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    spdlog::warn("could not find the app to register the browser extension host (error: {})", ec.message());
    return;
  }
  for (const auto& done : kelp_proxy::native_host::install(self))
    spdlog::debug("browser extension host registered (browser: {}, location: {})", done.browser, done.location);
}

}  // namespace kelp_app
