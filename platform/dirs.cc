#include "platform/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kelp_platform {
namespace {

// Absolute value of an environment variable; XDG says relative ones are to be ignored.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::filesystem::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> home() {
  if (auto h = absolute_env("HOME")) return h;
  // No HOME (a service or a stripped environment): ask the user database.
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0')
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> xdg(const char* var, const char* fallback) {
  if (auto base = absolute_env(var)) return *base / "kelp";
  if (auto h = home()) return *h / fallback / "kelp";
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> user_config_dir() { return xdg("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> user_data_dir() { return xdg("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path system_policy_file() { return "/etc/kelp/policy.yaml"; }

}  // namespace kelp_platform
