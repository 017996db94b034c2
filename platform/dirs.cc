#include "platform/dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

std::error_code make_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
  }
  if (errno != ENOENT) return {errno, std::generic_category()};
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto ec = make_private_dirs(parent)) return ec;
  }
  // mkdir applies the umask, which only ever takes bits away from 0700.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  return {};
}

std::error_code tighten_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errno == ENOENT ? std::error_code() : std::error_code(errno, std::generic_category());
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) == 0) return {};
  if (::chmod(dir.c_str(), st.st_mode & 07777 & ~mode_t{077}) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace kelp_platform
