#include "platform/random.h"
#include "vault/managed.h"

namespace kelp_vault {

std::shared_ptr<RamVault> RamVault::make() {
  std::shared_ptr<RamVault> v(new RamVault());
  if (!kelp_platform::random_bytes(v->scope_key_)) return nullptr;
  return v;
}

kelp_engine::ScopeId RamVault::conversation_scope(std::string_view id) {
  return kelp_engine::ScopeId::keyed(scope_key_, id);
}

kelp::expected<void, Error> RamVault::bind_scope(std::string_view response_id, const kelp_engine::ScopeId& scope) {
  std::lock_guard lock(mu_);
  responses_.insert_or_assign(std::string(response_id), scope);
  return {};
}

kelp::expected<std::optional<kelp_engine::ScopeId>, Error> RamVault::bound_scope(std::string_view response_id) {
  std::lock_guard lock(mu_);
  auto it = responses_.find(std::string(response_id));
  if (it == responses_.end()) return std::optional<kelp_engine::ScopeId>();
  return std::optional<kelp_engine::ScopeId>(it->second);
}

kelp::expected<VaultInfo, Error> RamVault::info() {
  return VaultInfo{memory_.len(), memory_.oldest_created_at(), false};
}

kelp::expected<void, Error> RamVault::clear() {
  memory_.clear();
  std::lock_guard lock(mu_);
  responses_.clear();
  return {};
}

}  // namespace kelp_vault
