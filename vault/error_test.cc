#include "vault/error.h"

#include <gtest/gtest.h>

TEST(VaultError, Messages) {
  using kelp_vault::Error;
  struct Case {
    Error e;
    std::string text;
  };
  const Case cases[] = {
      {Error::db("disk I/O error"), "database: disk I/O error"},
      {Error::key_file("/k/vault.key", "Permission denied"), "key file /k/vault.key: Permission denied"},
      {Error::key_format("/k/vault.key"), "key file /k/vault.key must hold 32 bytes or 64 hex characters"},
      {Error::keychain("no item"), "keychain: no item"},
      {Error::wrong_key(), "the vault was created with a different key; refusing to open it"},
      {Error::decrypt(), "decryption failed for a vault entry"},
      {Error::io("No such file or directory"), "No such file or directory"},
      {Error::poisoned(), "internal lock poisoned"},
      {Error::exhausted(kelp_engine::kinds::email()), "database: no placeholder numbers left for EMAIL in this scope"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

// The engine sees each failure with its message and one of its three kinds.
TEST(VaultError, KindsAcrossTheEngineLine) {
  using kelp_vault::Error;
  using Kind = kelp_engine::VaultError::Kind;
  struct Case {
    Error e;
    Kind kind;
  };
  const Case cases[] = {
      {Error::exhausted(kelp_engine::kinds::phone()), Kind::exhausted},
      {Error::decrypt(), Kind::corrupt},
      {Error::db("disk I/O error"), Kind::unavailable},
      {Error::io("No such file or directory"), Kind::unavailable},
      {Error::keychain("no item"), Kind::unavailable},
      {Error::poisoned(), Kind::unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.e.message());
    const kelp_engine::VaultError seen = c.e.to_engine();
    EXPECT_EQ(seen.kind, c.kind);
    EXPECT_EQ(seen.message, c.e.message());
  }
}
