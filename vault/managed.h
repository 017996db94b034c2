#pragma once
// The vault the proxy core holds: the engine's three operations plus conversation scopes,
// response bindings, figures, clearing, expiry and adoption. RamVault keeps it all in memory.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/vault.h"
#include "vault/error.h"

namespace kelp_vault {

struct VaultInfo {
  std::uint64_t entries = 0;
  std::optional<std::int64_t> oldest_created_at;
  bool persistent = false;
};

class ManagedVault : public kelp_engine::Vault {
 public:
  virtual kelp_engine::ScopeId conversation_scope(std::string_view conversation_id) = 0;
  [[nodiscard]] virtual kelp::expected<void, Error> bind_scope(std::string_view response_id,
                                                               const kelp_engine::ScopeId& scope) = 0;
  [[nodiscard]] virtual kelp::expected<std::optional<kelp_engine::ScopeId>, Error> bound_scope(
      std::string_view response_id) = 0;
  [[nodiscard]] virtual kelp::expected<VaultInfo, Error> info() = 0;
  // Forgets every value and binding; counters stay, so no number is handed out twice.
  [[nodiscard]] virtual kelp::expected<void, Error> clear() = 0;
  // Deletes values unused for the vault's time-to-live; how many went.
  [[nodiscard]] virtual kelp::expected<std::uint64_t, Error> purge_expired() = 0;
  // Copies counters and values of `from` into `to` when `to` was never used; whether it did.
  [[nodiscard]] virtual kelp::expected<bool, Error> adopt(const kelp_engine::ScopeId& from,
                                                          const kelp_engine::ScopeId& to) = 0;
  // Raises each counter of `scope` to the highest counter any scope has for that kind: the values
  // it numbers from now on take numbers no scope had taken, so they can later be adopted apart
  // into a scope that is already in use. A scope in use keeps the numbers it gave.
  [[nodiscard]] virtual kelp::expected<void, Error> number_apart(const kelp_engine::ScopeId& scope) = 0;
  // Copies the values of `from` into `to` under their own numbers when none of those numbers is
  // taken in `to` (at or below its counter for the kind, or held far), then moves `to`'s counters
  // up to those of `from`, so `to` never hands those numbers out. A value `to` already has under
  // another number is left out: that number stays unknown in `to`, never wrong. Whether it did;
  // nothing changes when the two are the same scope or a number is taken.
  [[nodiscard]] virtual kelp::expected<bool, Error> adopt_apart(const kelp_engine::ScopeId& from,
                                                                const kelp_engine::ScopeId& to) = 0;
};

// Nothing on disk: used when the settings keep nothing. Conversation scopes differ per process.
class RamVault final : public ManagedVault {
 public:
  // nullopt when the system random source cannot deliver the scope key.
  static std::shared_ptr<RamVault> make();

  [[nodiscard]] kelp::expected<std::uint64_t, kelp_engine::VaultError> get_or_create(
      const kelp_engine::ScopeId& scope, const kelp_engine::EntityKind& kind, std::string_view value) override {
    return memory_.get_or_create(scope, kind, value);
  }
  [[nodiscard]] kelp::expected<std::vector<std::uint64_t>, kelp_engine::VaultError> get_or_create_all(
      const kelp_engine::ScopeId& scope, std::span<const kelp_engine::KindValue> values) override {
    return memory_.get_or_create_all(scope, values);
  }
  [[nodiscard]] kelp::expected<std::optional<std::string>, kelp_engine::VaultError> lookup(
      const kelp_engine::ScopeId& scope, const kelp_engine::EntityKind& kind, std::uint64_t n) override {
    return memory_.lookup(scope, kind, n);
  }
  [[nodiscard]] kelp::expected<void, kelp_engine::VaultError> reserve(const kelp_engine::ScopeId& scope,
                                                                      const kelp_engine::EntityKind& kind,
                                                                      std::uint64_t n) override {
    return memory_.reserve(scope, kind, n);
  }

  kelp_engine::ScopeId conversation_scope(std::string_view conversation_id) override;
  [[nodiscard]] kelp::expected<void, Error> bind_scope(std::string_view response_id,
                                                       const kelp_engine::ScopeId& scope) override;
  [[nodiscard]] kelp::expected<std::optional<kelp_engine::ScopeId>, Error> bound_scope(
      std::string_view response_id) override;
  [[nodiscard]] kelp::expected<VaultInfo, Error> info() override;
  [[nodiscard]] kelp::expected<void, Error> clear() override;
  [[nodiscard]] kelp::expected<std::uint64_t, Error> purge_expired() override { return 0; }
  [[nodiscard]] kelp::expected<bool, Error> adopt(const kelp_engine::ScopeId& from,
                                                  const kelp_engine::ScopeId& to) override {
    return memory_.adopt(from, to);
  }
  [[nodiscard]] kelp::expected<void, Error> number_apart(const kelp_engine::ScopeId& scope) override {
    memory_.number_apart(scope);
    return {};
  }
  [[nodiscard]] kelp::expected<bool, Error> adopt_apart(const kelp_engine::ScopeId& from,
                                                        const kelp_engine::ScopeId& to) override {
    return memory_.adopt_apart(from, to);
  }
  void set_last_for_testing(const kelp_engine::ScopeId& scope, const kelp_engine::EntityKind& kind,
                            std::uint64_t last) {
    memory_.set_last_for_testing(scope, kind, last);
  }

 private:
  RamVault() = default;
  std::mutex mu_;
  std::unordered_map<std::string, kelp_engine::ScopeId> responses_;
  std::array<std::uint8_t, 32> scope_key_{};
  kelp_engine::MemoryVault memory_;
};

}  // namespace kelp_vault
