#pragma once
// Where the vault's 32-byte master key lives (the user's keychain or a key file), and loading
// it, creating and storing a new random key the first time.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/expected.h"
#include "vault/error.h"

namespace kelp_platform {
class Keychain;
}

namespace kelp_vault {

using MasterKey = std::array<std::uint8_t, 32>;

// The lock file, in the data folder, around a keychain key's first creation.
inline constexpr const char* kKeyLockName = ".vault-key.lock";

class KeySource {
 public:
  // A generic-password item of the user's keychain; holds the key as 64 hex digits. The item's
  // first creation takes the lock file kKeyLockName in `lock_dir` (none when empty).
  struct Keychain {
    std::string service;
    std::string account;
    std::filesystem::path lock_dir;
  };
  // A key file: written as 64 lowercase hex digits with mode 0600; read as those (either case,
  // surrounding white space ignored) or as exactly 32 raw bytes.
  struct File {
    std::filesystem::path path;
  };

  // The item of service "Kelp", account "vault-master-key".
  static KeySource default_keychain(std::filesystem::path lock_dir = {});
  static KeySource keychain(std::string service, std::string account, std::filesystem::path lock_dir = {});
  static KeySource file(std::filesystem::path path);

  // The stored key, or a new one stored first. Keychain sources use the session's keychain; a new
  // key is read back after storing, and the key the keychain kept is the one returned. A key
  // file larger than 4,096 bytes, or anything but a regular file, is refused (KeyFile).
  [[nodiscard]] kelp::expected<MasterKey, Error> load_or_create() const;
  // The same with the given keychain (tests and other platforms).
  [[nodiscard]] kelp::expected<MasterKey, Error> load_or_create(kelp_platform::Keychain& keychain) const;

  const std::variant<Keychain, File>& where() const { return where_; }

 private:
  explicit KeySource(std::variant<Keychain, File> w) : where_(std::move(w)) {}
  std::variant<Keychain, File> where_;
};

// Each byte as two lowercase hex digits, in order.
std::string to_hex(std::span<const std::uint8_t> bytes);
// The key of exactly 64 hex digits (either case) once surrounding white space is removed.
std::optional<MasterKey> key_from_hex(std::string_view text);

}  // namespace kelp_vault
