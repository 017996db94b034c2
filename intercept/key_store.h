#pragma once
// The two places the local CA's private key can be kept: the user's keychain item (service
// "Kelp", account "interception-ca"), or, for a user who keeps keys in files
// (vault.key_storage: file), a 0600 file "kelp-ca.key" beside the certificate.
#include <filesystem>
#include <memory>

#include "config/settings.h"
#include "intercept/ca.h"
#include "platform/keychain.h"

namespace kelp_intercept {

class KeyringStore final : public ca::SecretStore {
 public:
  explicit KeyringStore(std::shared_ptr<kelp_platform::Keychain> keychain) : keychain_(std::move(keychain)) {}
  kelp::expected<std::optional<std::string>, std::string> load_key() override;
  kelp::expected<void, std::string> save_key(std::string_view key_pem) override;
  kelp::expected<void, std::string> delete_key() override;

 private:
  std::shared_ptr<kelp_platform::Keychain> keychain_;
};

class FileKeyStore final : public ca::SecretStore {
 public:
  explicit FileKeyStore(std::filesystem::path file) : file_(std::move(file)) {}
  kelp::expected<std::optional<std::string>, std::string> load_key() override;
  kelp::expected<void, std::string> save_key(std::string_view key_pem) override;
  kelp::expected<void, std::string> delete_key() override;

 private:
  std::filesystem::path file_;
};

// "interception/kelp-ca.key" in the data directory.
std::filesystem::path key_file_path(const std::filesystem::path& data_dir);

// The store the user's key storage setting chooses: the system keychain, or the key file.
std::unique_ptr<ca::SecretStore> key_store_for(kelp_config::KeyStorage storage, const std::filesystem::path& data_dir);

}  // namespace kelp_intercept
