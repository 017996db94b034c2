#include "proxy/core/core.h"

#include <spdlog/spdlog.h>

#include "intercept/ca.h"
#include "platform/dirs.h"
#include "platform/keychain.h"
#include "proxy/core/ner_service.h"
#include "vault/open.h"

namespace kelp_proxy {

using kelp_config::Config;
using kelp_config::Paths;

struct Core::Parts {
  Paths paths;
  std::shared_ptr<kelp_vault::ManagedVault> vault;
  std::shared_ptr<RecentMatches> recent;
  std::shared_ptr<kelp_engine::Engine> engine;
  std::shared_ptr<NameDetection> ner;
  std::shared_ptr<docs::DocsService> docs;
  ActivityLog activity;
  Clock clock;
  std::optional<std::string> ner_error;
  std::shared_ptr<kelp_platform::ProcessList> processes;
  std::shared_ptr<const Config> config;
  std::shared_ptr<const Clients> clients;
};

std::string_view mode_text(kelp_config::Mode mode) { return kelp_config::to_string(mode); }

std::size_t recent_capacity(const kelp_config::Settings& s) {
  return s.app.show_recent_values ? s.app.recent_values_count : 0;
}

kelp::expected<std::shared_ptr<kelp_vault::ManagedVault>, kelp_vault::Error> open_vault(
    const Paths& paths, const kelp_config::VaultSettings& settings, kelp_platform::Keychain* keychain) {
  kelp_vault::VaultOptions o;
  o.ram_only = settings.ram_only;
  o.key_storage = settings.key_storage == kelp_config::KeyStorage::file ? kelp_vault::VaultOptions::KeyStorage::file
                                                                         : kelp_vault::VaultOptions::KeyStorage::keychain;
  o.key_file = settings.key_file;
  o.ttl_days = settings.ttl_days;
  if (keychain) return kelp_vault::open_vault(o, paths.data_dir, *keychain);
  return kelp_vault::open_vault(o, paths.data_dir);
}

namespace {

// Kelp's folders are the owner's alone. Ones made open before (by an older Kelp, or a tool with
// a looser umask) are closed at every start: they hold settings, keys, the vault and captures.
void tighten_folders(const Paths& paths) {
  const std::filesystem::path folders[] = {paths.config_dir, paths.data_dir,
                                           kelp_intercept::ca::cert_path(paths.data_dir).parent_path(),
                                           paths.data_dir / "captures"};
  for (const auto& folder : folders)
    if (const std::error_code ec = kelp_platform::tighten_private_dir(folder))
      spdlog::warn("could not make a folder private path={} error=\"{}\"", folder.string(), ec.message());
}

}  // namespace

kelp::expected<std::shared_ptr<Core>, StartError> Core::start(Paths paths, Config config, CoreOptions options) {
  tighten_folders(paths);
  auto vault = open_vault(paths, config.settings.vault, options.keychain.get());
  if (!vault) return kelp::make_unexpected(StartError(vault.error()));
  std::optional<std::filesystem::path> activity_path;
  if (!config.settings.vault.ram_only) activity_path = paths.data_dir / "activity.db";
  auto activity = ActivityLog::open(std::move(activity_path), options.activity);
  if (!activity) return kelp::make_unexpected(StartError(activity.error()));
  return with_parts(std::move(paths), std::move(config), std::move(*vault), std::move(*activity), std::move(options));
}

kelp::expected<std::shared_ptr<Core>, StartError> Core::with_parts(Paths paths, Config config,
                                                                   std::shared_ptr<kelp_vault::ManagedVault> vault,
                                                                   ActivityLog activity, CoreOptions options) {
  auto fail = [](ApplyError e) { return kelp::make_unexpected(StartError(std::move(e))); };

  std::shared_ptr<NameDetection> ner = options.name_detection;
  if (!ner) ner = std::make_shared<ner::NerService>(paths.data_dir);
  RecognizerChoice choice = ner->recognizer(config);
  auto rules = config.compile_rules_with(std::move(choice.recognizer));
  if (!rules) return fail(ApplyError::rules(std::move(rules.error())));

  auto clients = Clients::build(config.settings);
  if (!clients) return fail(ApplyError::clients(std::move(clients.error())));

  auto recent = std::make_shared<RecentMatches>(options.clock);
  recent->set_capacity(recent_capacity(config.settings));

  auto engine = kelp_engine::Engine::builder()
                    .compiled_rules(std::move(*rules))
                    .vault(vault)
                    .recorder(recent)
                    .build();
  if (!engine) return fail(ApplyError::rules(std::move(engine.error())));

  std::shared_ptr<kelp_platform::ProcessList> processes =
      options.processes ? options.processes : std::make_shared<kelp_platform::ProcFsProcessList>();
  auto shared_config = std::make_shared<const Config>(std::move(config));
  return std::shared_ptr<Core>(new Core(Parts{std::move(paths), std::move(vault), std::move(recent),
                                              std::move(*engine), std::move(ner), std::move(options.docs),
                                              std::move(activity), std::move(options.clock),
                                              std::move(choice.refusal), std::move(processes),
                                              std::move(shared_config),
                                              std::make_shared<const Clients>(std::move(*clients))}));
}

Core::Core(Parts p)
    : paths(std::move(p.paths)),
      vault(std::move(p.vault)),
      recent(std::move(p.recent)),
      engine(std::move(p.engine)),
      ner(std::move(p.ner)),
      docs(std::move(p.docs)),
      stats(true, std::string(mode_text(p.config->settings.behavior.mode)), std::move(p.clock)),
      activity(std::move(p.activity)),
      start_settings_(p.config->settings),
      processes_(std::move(p.processes)),
      config_(std::move(p.config)),
      clients_(std::move(p.clients)) {
  if (p.ner_error) stats.set_ner_error(std::move(p.ner_error));
}

void Core::set_running(bool on) {
  running_.store(on, std::memory_order_relaxed);
  stats.set_running(on);
}

}  // namespace kelp_proxy
