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
  }
  return {};
}

}  // namespace kelp_vault
