#include "vault/open.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/keychain.h"
#include "vault/key_source.h"
#include "vault/sqlite_vault.h"

namespace kelp_vault {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

KeySource key_source(const VaultOptions& options, const fs::path& data_dir) {
  if (options.key_storage == VaultOptions::KeyStorage::file) {
    return KeySource::file(options.key_file ? *options.key_file : data_dir / kKeyFileName);
  }
  return KeySource::default_keychain();
}

// The vault file of an earlier version cannot be read with this key scheme; it goes, with its
// write-ahead log and index. Failures are logged, never fatal.
void delete_old_vault(const fs::path& data_dir) {
  const fs::path old = data_dir / kOldVaultFileName;
  struct stat st {};
  if (::stat(old.c_str(), &st) != 0) return;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path p = old;
    p += suffix;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      spdlog::warn("could not delete the old vault file error=\"{}\" path={}",
                   std::error_code(errno, std::generic_category()).message(), p.string());
    }
  }
  spdlog::info("deleted the vault file from an earlier version; placeholders start fresh");
}

kelp::expected<std::shared_ptr<ManagedVault>, Error> open_with(const VaultOptions& options, const fs::path& data_dir,
                                                               kelp_platform::Keychain* keychain) {
  if (options.ram_only) {
    auto ram = RamVault::make();
    if (!ram) return kelp::make_unexpected(Error::io("system random source"));
    return std::shared_ptr<ManagedVault>(std::move(ram));
  }
  const KeySource source = key_source(options, data_dir);
  auto key = keychain ? source.load_or_create(*keychain) : source.load_or_create();
  if (!key) return kelp::make_unexpected(key.error());
  delete_old_vault(data_dir);
  auto vault = SqliteVault::open(data_dir / kVaultFileName, *key, static_cast<std::int64_t>(options.ttl_days) * kSecondsPerDay);
  if (!vault) return kelp::make_unexpected(vault.error());
  return std::shared_ptr<ManagedVault>(std::move(*vault));
}

}  // namespace

kelp::expected<std::shared_ptr<ManagedVault>, Error> open_vault(const VaultOptions& options, const fs::path& data_dir) {
  return open_with(options, data_dir, nullptr);
}

kelp::expected<std::shared_ptr<ManagedVault>, Error> open_vault(const VaultOptions& options, const fs::path& data_dir,
                                                               kelp_platform::Keychain& keychain) {
  return open_with(options, data_dir, &keychain);
}

}  // namespace kelp_vault
