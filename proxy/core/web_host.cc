#include "proxy/core/web_host.h"

#include <algorithm>

#include "proxy/core/clock.h"
#include "proxy/core/core.h"
#include "vault/managed.h"

namespace kelp_proxy::web {

kelp_engine::ScopeId VaultScopes::conversation_scope(std::string_view key) { return vault_->conversation_scope(key); }

kelp::expected<void, std::string> VaultScopes::bind_scope(std::string_view key, const kelp_engine::ScopeId& scope) {
  auto r = vault_->bind_scope(key, scope);
  if (!r) return kelp::make_unexpected(r.error().message());
  return {};
}

kelp::expected<std::optional<kelp_engine::ScopeId>, std::string> VaultScopes::bound_scope(std::string_view key) {
  auto r = vault_->bound_scope(key);
  if (!r) return kelp::make_unexpected(r.error().message());
  return *r;
}

kelp::expected<bool, std::string> VaultScopes::adopt(const kelp_engine::ScopeId& from, const kelp_engine::ScopeId& to) {
  auto r = vault_->adopt(from, to);
  if (!r) return kelp::make_unexpected(r.error().message());
  return *r;
}

kelp::expected<std::optional<std::string>, std::string> VaultScopes::lookup(const kelp_engine::ScopeId& scope,
                                                                            const kelp_engine::EntityKind& kind,
                                                                            std::uint64_t number) {
  auto r = vault_->lookup(scope, kind, number);
  if (!r) return kelp::make_unexpected(r.error().message);
  return *r;
}

CoreHost::CoreHost(std::shared_ptr<Core> core, Channel channel)
    : core_(std::move(core)), engine_(core_->engine), scopes_(core_->vault), channel_(channel) {}

std::shared_ptr<const kelp_web::settings::WebSettings> CoreHost::settings() {
  const auto config = core_->config();
  auto settings = kelp_web::settings::WebSettings::from(config->settings);
  if (document_mb_limit_) settings.max_document_mb = std::min(settings.max_document_mb, *document_mb_limit_);
  return std::make_shared<const kelp_web::settings::WebSettings>(std::move(settings));
}

std::uint64_t CoreHost::now_ms() { return mono_ms(); }

bool CoreHost::is_running() { return core_->is_running(); }

void CoreHost::record(kelp_web::settings::Activity activity) { core_->record(to_record(std::move(activity), channel_)); }

ActivityRecord to_record(kelp_web::settings::Activity a, Channel channel) {
  ActivityRecord r = ActivityRecord::make(std::move(a.provider), std::move(a.route), std::move(a.mode));
  r.channel = channel;
  r.error = std::move(a.error);
  r.redacted = std::move(a.redacted);
  r.restored = a.restored;
  r.unknown_events = a.unknown_events;
  r.unsupported_parts = a.unsupported_parts;
  r.documents = a.documents;
  r.document_pages = a.document_pages;
  r.upstream_status = a.upstream_status;
  r.outcome = a.outcome;
  return r;
}

}  // namespace kelp_proxy::web
