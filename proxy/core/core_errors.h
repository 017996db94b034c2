#pragma once
// Why the core did not start, and why a configuration was not put into force. Both keep the
// library's own error value beside its text, so callers can branch on the kind.
#include <string>
#include <variant>

#include "engine/rules_error.h"
#include "proxy/core/activity_log.h"
#include "vault/error.h"

namespace kelp_proxy {

// A configuration refused: its rules do not compile (or the engine refuses them), or its
// network settings cannot build the upstream clients.
class ApplyError {
 public:
  enum class Kind { rules, clients };
  static ApplyError rules(kelp_engine::RulesError e) { return ApplyError(std::move(e)); }
  static ApplyError clients(std::string text) { return ApplyError(std::move(text)); }

  Kind kind() const { return static_cast<Kind>(cause_.index()); }
  // The rules error, for Kind::rules.
  const kelp_engine::RulesError* rules_error() const { return std::get_if<kelp_engine::RulesError>(&cause_); }
  // The rules error's text, or the client error's text as it stands.
  std::string message() const;

 private:
  explicit ApplyError(std::variant<kelp_engine::RulesError, std::string> c) : cause_(std::move(c)) {}
  std::variant<kelp_engine::RulesError, std::string> cause_;
};

class StartError {
 public:
  enum class Kind { vault, activity_log, config };
  using Cause = std::variant<kelp_vault::Error, DbError, ApplyError>;

  explicit StartError(Cause c) : cause_(std::move(c)) {}
  Kind kind() const { return static_cast<Kind>(cause_.index()); }
  const Cause& cause() const { return cause_; }
  // "vault: {}", "activity log: {}" or "configuration: {}" with the cause's text.
  std::string message() const;

 private:
  Cause cause_;
};

}  // namespace kelp_proxy
