// Putting a changed configuration into force while the core runs.
#include <spdlog/spdlog.h>

#include "proxy/core/core.h"

namespace kelp_proxy {

using kelp_config::Config;
using kelp_config::Settings;

bool needs_restart(const Settings& now, const Settings& at_start) {
  return now.proxy.listen != at_start.proxy.listen || now.proxy.port != at_start.proxy.port ||
         now.proxy.allow_non_loopback != at_start.proxy.allow_non_loopback ||
         now.proxy.max_body_mb != at_start.proxy.max_body_mb || now.admin.port != at_start.admin.port ||
         now.vault.ram_only != at_start.vault.ram_only || now.vault.key_storage != at_start.vault.key_storage ||
         !kelp_config::same_path(now.vault.key_file, at_start.vault.key_file);
}

kelp::expected<void, ApplyError> Core::apply(Config config) {
  return apply_shared(std::make_shared<const Config>(std::move(config)));
}

kelp::expected<void, std::string> Core::apply(std::shared_ptr<const Config> config) {
  auto applied = apply_shared(std::move(config));
  if (!applied) return kelp::make_unexpected(applied.error().message());
  return {};
}

kelp::expected<void, ApplyError> Core::apply_shared(std::shared_ptr<const Config> next) {
  // A reload of unchanged files, or a change that ends where it started, recompiles nothing and
  // keeps the engine's scan cache; only a shown config_error makes it go on, to clear the error.
  if (*config_.load() == *next && !stats.snapshot().config_error) return {};

  RecognizerChoice choice = ner->recognizer(*next);
  auto refuse = [&](ApplyError e) -> kelp::expected<void, ApplyError> {
    const std::string text = e.message();
    spdlog::warn("configuration rejected; keeping the previous one error=\"{}\"", text);
    stats.set_config_error(text);
    return kelp::make_unexpected(std::move(e));
  };
  auto rules = next->compile_rules_with(std::move(choice.recognizer));
  if (!rules) return refuse(ApplyError::rules(std::move(rules.error())));
  auto clients = Clients::build(next->settings);
  if (!clients) return refuse(ApplyError::clients(std::move(clients.error())));

  const bool restart = needs_restart(next->settings, start_settings_);
  std::string mode(mode_text(next->settings.behavior.mode));
  engine->set_rules(std::move(*rules));
  recent->set_capacity(recent_capacity(next->settings));
  clients_.store(std::make_shared<const Clients>(std::move(*clients)));
  config_.store(std::move(next));
  stats.update([&](StatusSnapshot& s) {
    s.config_error.reset();
    s.ner_error = std::move(choice.refusal);
    s.restart_required = restart;
    s.mode = std::move(mode);
    ++s.config_revision;
  });
  spdlog::info("configuration applied");
  return {};
}

void Core::config_load_failed(const std::string& error) {
  spdlog::warn("configuration file rejected; keeping the previous one error=\"{}\"", error);
  stats.set_config_error(error);
}

kelp::expected<void, kelp_engine::RulesError> Core::reload_rules() {
  const std::shared_ptr<const Config> current = config();
  RecognizerChoice choice = ner->recognizer(*current);
  auto rules = current->compile_rules_with(std::move(choice.recognizer));
  if (!rules) return kelp::make_unexpected(std::move(rules.error()));
  engine->set_rules(std::move(*rules));
  stats.set_ner_error(std::move(choice.refusal));
  return {};
}

kelp::expected<void, std::string> Core::refresh_clients() {
  return kelp_proxy::refresh_clients(clients_, config()->settings);
}

}  // namespace kelp_proxy
