#pragma once
// The three places Kelp works with, resolved once per process: the configuration directory
// (config.yaml, rules.yaml), the data directory and the managed policy file.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/error.h"
#include "platform/expected.h"

namespace kelp_config {

struct Paths {
  std::filesystem::path config_dir;
  std::filesystem::path data_dir;
  std::filesystem::path policy_file;

  // KELP_CONFIG_DIR, KELP_DATA_DIR and KELP_POLICY_FILE when set and not empty, else the
  // platform's folders. Nothing is created or checked.
  static Paths from_env();

  std::filesystem::path settings_file() const { return config_dir / "config.yaml"; }
  std::filesystem::path rules_file() const { return config_dir / "rules.yaml"; }
};

// The environment variable "KELP_" + name as raw text; unset and empty both give none.
std::optional<std::string> env_var(std::string_view name);

// The most a configuration, rules or policy file may hold: far beyond any real one (a rules file
// with a hundred thousand dictionary terms is a few megabytes), and a bound on what a file
// linked to an endless source can make the process read.
inline constexpr std::size_t kMaxFileBytes = 32u << 20;

// A file's whole text. A missing file, and a text that is empty or only white space, give none;
// any other failure (no permission, anything but a regular file, a file past kMaxFileBytes, text
// that is not UTF-8) is a read error naming the file.
[[nodiscard]] kelp::expected<std::optional<std::string>, ConfigError> read_text(const std::filesystem::path& path);

// Replaces `target` by `text` through a temporary file of its own beside it (mode 0600, flushed
// before the rename), creating missing folders first (mode 0700). Every failure is a write error naming the target.
[[nodiscard]] kelp::expected<void, ConfigError> save_file(const std::filesystem::path& target, std::string_view text);

}  // namespace kelp_config
