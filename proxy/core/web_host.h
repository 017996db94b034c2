#pragma once
// The chat-site protection's view of the proxy core: its engine, its vault's conversation scopes,
// the settings in force, the pause flag and the activity log, with every record stamped with the
// road it came by. The browser endpoints hold one with the channel extension, the desktop upload
// path one with the channel desktop.
#include <cstdint>
#include <memory>
#include <optional>

#include "proxy/core/activity_record.h"
#include "web/host.h"

namespace kelp_vault {
class ManagedVault;
}

namespace kelp_proxy {
class Core;
}

namespace kelp_proxy::web {

// The scopes of a managed vault, each vault error as its display text.
class VaultScopes final : public kelp_web::host::Scopes {
 public:
  explicit VaultScopes(std::shared_ptr<kelp_vault::ManagedVault> vault) : vault_(std::move(vault)) {}

  kelp_engine::ScopeId conversation_scope(std::string_view key) override;
  kelp::expected<void, std::string> bind_scope(std::string_view key, const kelp_engine::ScopeId& scope) override;
  kelp::expected<std::optional<kelp_engine::ScopeId>, std::string> bound_scope(std::string_view key) override;
  kelp::expected<bool, std::string> adopt(const kelp_engine::ScopeId& from, const kelp_engine::ScopeId& to) override;
  kelp::expected<std::optional<std::string>, std::string> lookup(const kelp_engine::ScopeId& scope,
                                                                 const kelp_engine::EntityKind& kind,
                                                                 std::uint64_t number) override;

 private:
  std::shared_ptr<kelp_vault::ManagedVault> vault_;
};

class CoreHost final : public kelp_web::host::Host {
 public:
  CoreHost(std::shared_ptr<Core> core, Channel channel);

  const std::shared_ptr<const kelp_engine::Engine>& engine() override { return engine_; }
  // Built afresh from the configuration in force, so a change applied a moment ago counts.
  std::shared_ptr<const kelp_web::settings::WebSettings> settings() override;
  kelp_web::host::Scopes& scopes() override { return scopes_; }
  std::uint64_t now_ms() override;
  bool is_running() override;
  void record(kelp_web::settings::Activity activity) override;

  // The largest document the road can carry, when it is less than the settings allow: the
  // protection then names this limit when it turns a file away as too large.
  void limit_document_mb(std::uint32_t mb) { document_mb_limit_ = mb; }

  Channel channel() const { return channel_; }
  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<const kelp_engine::Engine> engine_;
  VaultScopes scopes_;
  Channel channel_;
  std::optional<std::uint32_t> document_mb_limit_;
};

// The activity as the core logs it: stamped now, on `channel`, no model, no added latency.
ActivityRecord to_record(kelp_web::settings::Activity activity, Channel channel);

}  // namespace kelp_proxy::web
