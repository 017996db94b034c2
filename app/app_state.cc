#include "app/app_state.h"

#include <cstdlib>
#include <system_error>

#include "proxy/admin/admin_service.h"

namespace kelp_app {

namespace fs = std::filesystem;

kelp_config::AppSettings AppState::app_settings() const {
  if (const Service* s = service()) return (*s)->core->config()->settings.app;
  return kelp_config::AppSettings{};
}

namespace {

// An XDG base folder: the variable when it holds an absolute path, else HOME joined with
// `fallback`; empty when neither is known.
fs::path xdg_base(const char* variable, const char* fallback) {
  if (const char* v = std::getenv(variable); v && *v == '/') return v;
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / fallback;
  return {};
}

}  // namespace

Places Places::from_env() {
  Places p;
  const fs::path config = xdg_base("XDG_CONFIG_HOME", ".config");
  if (!config.empty()) p.autostart_file = config / "autostart" / (std::string(kAppId) + ".desktop");
  const fs::path data = xdg_base("XDG_DATA_HOME", ".local/share");
  if (!data.empty()) p.app_data_dir = data / std::string(kAppId);
  std::error_code ec;
  p.executable = fs::read_symlink("/proc/self/exe", ec);
  return p;
}

}  // namespace kelp_app
