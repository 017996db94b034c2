#include "config/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "text/unicode.h"
#include "platform/atomic_file.h"
#include "platform/dirs.h"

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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return kelp::unexpected(ConfigError::read(path, {errno, std::generic_category()}));
  }
  std::string text;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return kelp::unexpected(ConfigError::read(path, {err, std::generic_category()}));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!kelp_text::unicode::valid_utf8(text))
    return kelp::unexpected(ConfigError::read(path, std::make_error_code(std::errc::illegal_byte_sequence),
                                              "stream did not contain valid UTF-8"));
  if (kelp_text::unicode::trim(text).empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

kelp::expected<void, ConfigError> save_file(const std::filesystem::path& target, std::string_view text) {
  std::error_code ec;
  const std::filesystem::path dir = target.parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return kelp::unexpected(ConfigError::write(target, ec));
  }
  std::filesystem::path temp = target;
  temp += ".tmp";
  if (auto r = kelp_platform::replace_file(target, temp, text, 0600); !r)
    return kelp::unexpected(ConfigError::write(target, r.error()));
  return {};
}

}  // namespace kelp_config
