#include "intercept/key_store.h"

#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "platform/atomic_file.h"
#include "platform/dirs.h"

namespace kelp_intercept {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kService = "Kelp";
constexpr std::string_view kAccount = "interception-ca";

std::string keychain_text(const kelp_platform::KeychainError& e) {
  if (e.kind == kelp_platform::KeychainError::Kind::unavailable)
    return "no Secret Service is running to keep the local CA's key (" + e.message +
           "); start a keyring such as gnome-keyring, or set vault.key_storage to file to keep the key in a file";
  return e.message;
}

std::string io_text(const fs::path& p, const std::error_code& ec) { return p.string() + ": " + ec.message(); }

}  // namespace

kelp::expected<std::optional<std::string>, std::string> KeyringStore::load_key() {
  auto r = keychain_->read(kService, kAccount);
  if (r) return std::optional<std::string>(std::move(*r));
  if (r.error().kind == kelp_platform::KeychainError::Kind::not_found) return std::optional<std::string>();
  return kelp::make_unexpected(keychain_text(r.error()));
}

kelp::expected<void, std::string> KeyringStore::save_key(std::string_view key_pem) {
  if (auto r = keychain_->store(kService, kAccount, key_pem); !r) return kelp::make_unexpected(keychain_text(r.error()));
  return {};
}

kelp::expected<void, std::string> KeyringStore::delete_key() {
  if (auto r = keychain_->erase(kService, kAccount); !r) return kelp::make_unexpected(keychain_text(r.error()));
  return {};
}

kelp::expected<std::optional<std::string>, std::string> FileKeyStore::load_key() {
  std::error_code ec;
  if (!fs::exists(file_, ec)) {
    if (ec) return kelp::make_unexpected(io_text(file_, ec));
    return std::optional<std::string>();
  }
  std::ifstream in(file_, std::ios::binary);
  if (!in) return kelp::make_unexpected(io_text(file_, std::error_code(errno, std::generic_category())));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::optional<std::string>(std::move(text));
}

kelp::expected<void, std::string> FileKeyStore::save_key(std::string_view key_pem) {
  if (const std::error_code ec = kelp_platform::make_private_dirs(file_.parent_path()))
    return kelp::make_unexpected(io_text(file_.parent_path(), ec));
  // Written under a temporary name with mode 0600 from the start, so the key is never readable
  // by others, not even for a moment.
  if (auto w = kelp_platform::replace_file(file_, key_pem, 0600); !w) return kelp::make_unexpected(io_text(file_, w.error()));
  return {};
}

kelp::expected<void, std::string> FileKeyStore::delete_key() {
  std::error_code ec;
  fs::remove(file_, ec);
  if (ec) return kelp::make_unexpected(io_text(file_, ec));
  return {};
}

fs::path key_file_path(const fs::path& data_dir) { return data_dir / "interception" / "kelp-ca.key"; }

std::unique_ptr<ca::SecretStore> key_store_for(kelp_config::KeyStorage storage, const fs::path& data_dir) {
  if (storage == kelp_config::KeyStorage::file) return std::make_unique<FileKeyStore>(key_file_path(data_dir));
  return std::make_unique<KeyringStore>(kelp_platform::system_keychain());
}

}  // namespace kelp_intercept
