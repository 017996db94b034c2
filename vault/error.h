#pragma once
// The vault library's errors; message() is the text the user sees.
#include <filesystem>
#include <string>

#include "engine/vault.h"

namespace kelp_vault {

struct Error {
  enum class Kind { db, key_file, key_format, keychain, wrong_key, decrypt, io, poisoned, exhausted };
  Kind kind;
  std::string detail;           // db, key_file (the I/O error), keychain and io: the inner text;
                                // exhausted: the kind that ran out of numbers
  std::filesystem::path path;   // key_file and key_format

  static Error db(std::string msg) { return {Kind::db, std::move(msg), {}}; }
  static Error key_file(std::filesystem::path p, std::string io) { return {Kind::key_file, std::move(io), std::move(p)}; }
  static Error key_format(std::filesystem::path p) { return {Kind::key_format, {}, std::move(p)}; }
  static Error keychain(std::string msg) { return {Kind::keychain, std::move(msg), {}}; }
  static Error wrong_key() { return {Kind::wrong_key, {}, {}}; }
  static Error decrypt() { return {Kind::decrypt, {}, {}}; }
  static Error io(std::string msg) { return {Kind::io, std::move(msg), {}}; }
  static Error poisoned() { return {Kind::poisoned, {}, {}}; }
  // A scope and kind out of placeholder numbers.
  static Error exhausted(const kelp_engine::EntityKind& k) { return {Kind::exhausted, k.str(), {}}; }

  std::string message() const;
  // The same failure as the engine sees it: its kind and this message.
  kelp_engine::VaultError to_engine() const;
};

}  // namespace kelp_vault
