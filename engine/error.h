#pragma once
// Why a redaction or a scan failed.
#include <cstdint>
#include <string>

#include "engine/kind.h"
#include "engine/vault.h"

namespace kelp_engine {

class Error {
 public:
  enum class Type : std::uint8_t { no_model, recognizer, vault, member_names, internal };

  static Error no_model() { return Error(Type::no_model, {}); }
  static Error recognizer(RecognizerError e) { return Error(Type::recognizer, std::move(e.message)); }
  static Error vault(VaultError e) { return Error(Type::vault, std::move(e.message), e.kind); }
  // Redacting the member names of one object would have given two of them the same name.
  static Error member_names() { return Error(Type::member_names, {}); }
  // What cannot happen did: the request is refused rather than sent half redacted.
  static Error internal(std::string what) { return Error(Type::internal, std::move(what)); }

  Type type() const { return type_; }
  // The kind of a vault failure (Type::vault only).
  VaultError::Kind vault_kind() const { return vault_kind_; }
  // The failing component's own text (empty for no_model).
  const std::string& detail() const { return detail_; }
  std::string message() const;

 private:
  Error(Type t, std::string d, VaultError::Kind k = VaultError::Kind::unavailable)
      : type_(t), vault_kind_(k), detail_(std::move(d)) {}
  Type type_;
  VaultError::Kind vault_kind_;
  std::string detail_;
};

}  // namespace kelp_engine
