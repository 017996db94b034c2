#pragma once
// Everything the chat-website protection needs from the process that embeds it: the engine, the
// settings of the moment, the vault's conversation scopes, a monotonic clock, the pause state and
// the activity log. The protection logic holds no other reference to the process, so it is built
// and tested without one.
//
// Implementations are called from several threads at once and must be safe to share.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/kind.h"
#include "platform/expected.h"
#include "web/settings.h"

namespace kelp_engine {
class Engine;
}

namespace kelp_web::host {

// The vault's conversation scopes. Failures come back as the vault's error text.
class Scopes {
 public:
  virtual ~Scopes() = default;
  // The same key always gives the same scope for one vault; takes no lock and never fails.
  virtual kelp_engine::ScopeId conversation_scope(std::string_view key) = 0;
  // Remembers that `key` now stands for `scope`.
  [[nodiscard]] virtual kelp::expected<void, std::string> bind_scope(std::string_view key,
                                                                     const kelp_engine::ScopeId& scope) = 0;
  // The scope last bound to `key`; none when none was.
  [[nodiscard]] virtual kelp::expected<std::optional<kelp_engine::ScopeId>, std::string> bound_scope(
      std::string_view key) = 0;
  // Copies the values numbered in `from` into `to`; false when nothing was copied (the same
  // scope, or `to` already holds values).
  [[nodiscard]] virtual kelp::expected<bool, std::string> adopt(const kelp_engine::ScopeId& from,
                                                                const kelp_engine::ScopeId& to) = 0;
  // The real value behind one placeholder; none when the vault does not know it.
  [[nodiscard]] virtual kelp::expected<std::optional<std::string>, std::string> lookup(
      const kelp_engine::ScopeId& scope, const kelp_engine::EntityKind& kind, std::uint64_t number) = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // The process's one engine, with the rules of the moment; take a copy of the pointer to keep it.
  virtual const std::shared_ptr<const kelp_engine::Engine>& engine() = 0;
  // A snapshot of the configuration current at the call; two calls may differ.
  virtual std::shared_ptr<const settings::WebSettings> settings() = 0;
  // Over the same vault as the engine's.
  virtual Scopes& scopes() = 0;
  // Milliseconds on a monotonic clock that starts near zero; only differences mean anything. Every
  // age and time limit of the web protection is measured on it.
  virtual std::uint64_t now_ms() = 0;
  // False while Kelp is paused.
  virtual bool is_running() = 0;
  // Stamps the activity with the wall-clock time and the host's channel and stores it; never fails
  // from the caller's side.
  virtual void record(settings::Activity activity) = 0;
};

}  // namespace kelp_web::host
