#include "vault/error.h"

namespace kelp_vault {

std::string Error::message() const {
  switch (kind) {
    case Kind::db: return "database: " + detail;
    case Kind::key_file: return "key file " + path.string() + ": " + detail;
    case Kind::key_format: return "key file " + path.string() + " must hold 32 bytes or 64 hex characters";
    case Kind::keychain: return "keychain: " + detail;
    case Kind::wrong_key: return "the vault was created with a different key; refusing to open it";
    case Kind::decrypt: return "decryption failed for a vault entry";
    case Kind::io: return detail;
    case Kind::poisoned: return "internal lock poisoned";
    case Kind::exhausted: return "database: no placeholder numbers left for " + detail + " in this scope";
  }
  return {};
}

kelp_engine::VaultError Error::to_engine() const {
  using Engine = kelp_engine::VaultError::Kind;
  auto kind_of = [](Kind k) {
    switch (k) {
      case Kind::exhausted: return Engine::exhausted;
      case Kind::decrypt: return Engine::corrupt;
      case Kind::db:
      case Kind::key_file:
      case Kind::key_format:
      case Kind::keychain:
      case Kind::wrong_key:
      case Kind::io:
      case Kind::poisoned: return Engine::unavailable;
    }
    return Engine::unavailable;
  };
  return {kind_of(kind), message()};
}

}  // namespace kelp_vault
