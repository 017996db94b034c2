#include "vault/open.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/folder_lock.h"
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
  return KeySource::default_keychain(data_dir);
}

// One Kelp process per data folder: two would share the vault file behind each other's caches
// (a value cleared in one still answered by the other) and fight over its locks. The lock stays
// taken as long as the vault lives; a second open within the process shares it.
kelp::expected<std::shared_ptr<kelp_platform::FolderLock>, Error> hold_data_dir(const fs::path& data_dir) {
  auto lock = kelp_platform::FolderLock::try_hold(data_dir, kFolderLockName);
  if (lock) return std::move(*lock);
  if (lock.error() == std::errc::resource_unavailable_try_again) {
    return kelp::make_unexpected(Error::io("another Kelp is using the data folder " + data_dir.string() +
                                           "; quit it first, or start this one with another data folder"));
  }
  return kelp::make_unexpected(Error::io((data_dir / kFolderLockName).string() + ": " + lock.error().message()));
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

// A start killed while it created the key file or the vault leaves its temporary file behind.
// Under the folder's lock no other process is creating one, so what is there is litter.
void remove_stale_temporaries(const fs::path& data_dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_dir, ec)) {
    const std::string name = entry.path().filename().string();
    for (const char* file : {kVaultFileName, kKeyFileName}) {
      if (name.starts_with("." + std::string(file) + ".tmp-")) ::unlink(entry.path().c_str());
    }
  }
}

kelp::expected<std::shared_ptr<ManagedVault>, Error> open_with(const VaultOptions& options, const fs::path& data_dir,
                                                               kelp_platform::Keychain* keychain) {
  if (options.ram_only) {
    auto ram = RamVault::make();
    if (!ram) return kelp::make_unexpected(Error::io("system random source"));
    return std::shared_ptr<ManagedVault>(std::move(ram));
  }
  auto lock = hold_data_dir(data_dir);
  if (!lock) return kelp::make_unexpected(lock.error());
  remove_stale_temporaries(data_dir);
  const KeySource source = key_source(options, data_dir);
  auto key = keychain ? source.load_or_create(*keychain) : source.load_or_create();
  if (!key) return kelp::make_unexpected(key.error());
  delete_old_vault(data_dir);
  auto vault = SqliteVault::open(data_dir / kVaultFileName, *key, static_cast<std::int64_t>(options.ttl_days) * kSecondsPerDay);
  if (!vault) return kelp::make_unexpected(vault.error());
  // The vault goes first, then the folder's lock.
  ManagedVault* raw = vault->get();
  return std::shared_ptr<ManagedVault>(
      raw, [v = std::move(*vault), l = std::move(*lock)](ManagedVault*) mutable {
        v.reset();
        l.reset();
      });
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
