#pragma once
// Opening the process's one vault from the vault settings: memory only, or the encrypted file
// in the data directory with its master key from the keychain or a key file.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/expected.h"
#include "vault/error.h"
#include "vault/managed.h"

namespace kelp_platform {
class Keychain;
}

namespace kelp_vault {

// What opening the vault needs of the settings (vault.ram_only, vault.key_storage,
// vault.key_file, vault.ttl_days).
struct VaultOptions {
  enum class KeyStorage { keychain, file };

  bool ram_only = false;
  KeyStorage key_storage = KeyStorage::keychain;
  // The key file when key_storage is file, used as written; unset: "vault.key" in the data
  // directory. Ignored for the keychain.
  std::optional<std::filesystem::path> key_file;
  std::uint32_t ttl_days = 7;
};

// The file names in the data directory.
inline constexpr const char* kVaultFileName = "kelp-vault.db";
inline constexpr const char* kKeyFileName = "vault.key";
inline constexpr const char* kOldVaultFileName = "vault.db";  // an earlier version's vault, deleted
inline constexpr const char* kFolderLockName = "kelp.lock";   // held by the one process using the folder

// RamVault when ram_only; otherwise the data folder's lock (refused, naming the folder, while
// another process holds it; shared within this process and held as long as the vault lives),
// the master key (created on first use), then SqliteVault on kelp-vault.db. An earlier version's vault.db is deleted first: its placeholders start fresh.
[[nodiscard]] kelp::expected<std::shared_ptr<ManagedVault>, Error> open_vault(const VaultOptions& options,
                                                                              const std::filesystem::path& data_dir);
// The same with the given keychain (tests and other platforms).
[[nodiscard]] kelp::expected<std::shared_ptr<ManagedVault>, Error> open_vault(const VaultOptions& options,
                                                                              const std::filesystem::path& data_dir,
                                                                              kelp_platform::Keychain& keychain);

}  // namespace kelp_vault
