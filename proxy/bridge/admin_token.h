#pragma once
// The admin token: the shared secret in "admin.token" of the data directory that lets a local
// caller use the token-protected loopback endpoints. The app and the native-messaging host both
// obtain it here; whichever runs first creates the file, and afterwards both read the same value.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.h"

namespace kelp_proxy::admin {

inline constexpr std::string_view kTokenFile = "admin.token";
inline constexpr std::size_t kMinTokenBytes = 32;

// The token in `data_dir`/admin.token: its text trimmed of white space when that holds at least 32
// bytes; otherwise (no file, or too short) a new token of 64 lower-case hex digits from 32 random
// bytes, written to a new file created exclusively with mode 0600. A file that group or others
// may read is narrowed to 0600 first. Any failure (unreadable file, text that is not UTF-8, a
// creator racing this one: "already exists") is the error text; a file that cannot be read is
// never replaced. Never logs the token.
[[nodiscard]] kelp::expected<std::string, std::string> load_or_create_token(const std::filesystem::path& data_dir);

// Whether `presented` equals `token`: lengths first, then every byte, in time that does not
// depend on where they differ.
bool same_token(std::string_view presented, std::string_view token);

// The token as the browser endpoints hold it: loaded once, and read again when a presented token
// does not match and the file changed since (a token re-created while Kelp runs works without a
// restart). Thread-safe.
class TokenHolder {
 public:
  // Loads (or creates) the token now; `error` tells why there is none.
  explicit TokenHolder(std::filesystem::path data_dir);

  // The load's failure text, when the first load failed.
  const std::optional<std::string>& first_error() const { return first_error_; }
  // Whether any token is held (after re-reading a changed file when none was).
  bool has_token();
  // Whether `presented` is the token, re-reading a changed file once on a mismatch.
  bool accepts(std::string_view presented);

 private:
  struct Stamp {
    bool exists = false;
    unsigned long long inode = 0, size = 0;
    long long mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  Stamp stamp() const;
  // Reads the file again when it changed since the last read; true when the token changed.
  bool refresh();

  std::filesystem::path data_dir_;
  std::optional<std::string> first_error_;
  std::mutex mu_;
  std::shared_ptr<const std::string> token_;  // none when it could not be loaded
  Stamp stamp_;
};

}  // namespace kelp_proxy::admin
