#include "config/paths.h"

#include <cstdlib>

#include "text/unicode.h"
#include "platform/atomic_file.h"
#include "platform/dirs.h"
#include "platform/read_file.h"

namespace kelp_config {

std::optional<std::string> env_var(std::string_view name) {
  const std::string full = "KELP_" + std::string(name);
  const char* v = std::getenv(full.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

Paths Paths::from_env() {
  Paths p;
  if (auto v = env_var("CONFIG_DIR"))
    p.config_dir = *v;
  else
    p.config_dir = kelp_platform::user_config_dir().value_or(std::filesystem::path(".") / "kelp");
  if (auto v = env_var("DATA_DIR"))
    p.data_dir = *v;
  else
    p.data_dir = kelp_platform::user_data_dir().value_or(std::filesystem::path(".") / "kelp");
  if (auto v = env_var("POLICY_FILE"))
    p.policy_file = *v;
  else
    p.policy_file = kelp_platform::system_policy_file();
  return p;
}

kelp::expected<std::optional<std::string>, ConfigError> read_text(const std::filesystem::path& path) {
  auto text = kelp_platform::read_regular_file(path, kMaxFileBytes);
  if (!text) {
    if (text.error().code == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return kelp::unexpected(ConfigError::read(path, text.error().code, std::move(text.error().text)));
  }
  if (!kelp_text::unicode::valid_utf8(*text))
    return kelp::unexpected(ConfigError::read(path, std::make_error_code(std::errc::illegal_byte_sequence),
                                              "stream did not contain valid UTF-8"));
  if (kelp_text::unicode::trim(*text).empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*text));
}

kelp::expected<void, ConfigError> save_file(const std::filesystem::path& target, std::string_view text) {
  if (auto ec = kelp_platform::make_private_dirs(target.parent_path()))
    return kelp::unexpected(ConfigError::write(target, ec));
  if (auto r = kelp_platform::replace_file(target, text, 0600); !r)
    return kelp::unexpected(ConfigError::write(target, r.error()));
  return {};
}

}  // namespace kelp_config
