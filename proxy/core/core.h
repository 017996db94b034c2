#pragma once
// The core: the one service object of the running app, shared by every listener, handler,
// background task and the administration. It owns the configuration in force (replaced whole),
// the redaction engine, the vault, the upstream clients (replaced whole), the status, the
// activity log, the recent matches, name detection and the pause flag.
//
// Thread safety: the core has no lock of its own. config() and clients() are one short pointer
// copy each and never wait for an apply; every part guards itself.
#include <atomic>
#include <memory>
#include <string>

#include "config/config.h"
#include "config/config_sink.h"
#include "config/paths.h"
#include "engine/engine.h"
#include "platform/expected.h"
#include "platform/holder.h"
#include "platform/process_list.h"
#include "proxy/core/activity_log.h"
#include "proxy/core/clients.h"
#include "proxy/core/core_errors.h"
#include "proxy/core/name_detection.h"
#include "proxy/core/recent.h"
#include "proxy/core/stats.h"
#include "vault/managed.h"

namespace kelp_platform {
class Keychain;
}

// Document reading as the core offers it to every caller (opened on the data directory with the
// blocking pool's executor).
namespace kelp_proxy::docs {
class DocsService;
}

namespace kelp_proxy {


struct CoreOptions {
  std::shared_ptr<NameDetection> name_detection;          // default: ner::NerService over the data directory
  std::shared_ptr<docs::DocsService> docs;                // default: none
  std::shared_ptr<kelp_platform::Keychain> keychain;      // default: the user's keychain
  std::shared_ptr<kelp_platform::ProcessList> processes;  // default: /proc
  Clock clock = wall_clock_ms;
  ActivityLogOptions activity;
};

// The vault of the settings: in memory when vault.ram_only; otherwise kelp-vault.db in the data
// directory with its master key from the keychain or the key file (created on first use).
kelp::expected<std::shared_ptr<kelp_vault::ManagedVault>, kelp_vault::Error> open_vault(
    const kelp_config::Paths& paths, const kelp_config::VaultSettings& settings,
    kelp_platform::Keychain* keychain = nullptr);

class Core final : public kelp_config::ConfigSink {
 public:
  // Opens the vault, then the activity log (activity.db in the data directory, in memory when
  // vault.ram_only), then builds the rest. Nothing of a failed start stays open.
  static kelp::expected<std::shared_ptr<Core>, StartError> start(kelp_config::Paths paths, kelp_config::Config config,
                                                                 CoreOptions options = {});
  // Builds the core around an opened vault and activity log.
  static kelp::expected<std::shared_ptr<Core>, StartError> with_parts(kelp_config::Paths paths,
                                                                      kelp_config::Config config,
                                                                      std::shared_ptr<kelp_vault::ManagedVault> vault,
                                                                      ActivityLog activity, CoreOptions options = {});

  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The parts every holder reaches.
  const kelp_config::Paths paths;
  const std::shared_ptr<kelp_vault::ManagedVault> vault;
  const std::shared_ptr<RecentMatches> recent;  // also the engine's recorder
  const std::shared_ptr<kelp_engine::Engine> engine;
  const std::shared_ptr<NameDetection> ner;
  const std::shared_ptr<kelp_proxy::docs::DocsService> docs;  // none until document reading is given one
  Stats stats;
  ActivityLog activity;

  // The configuration in force; the caller keeps the one it got even if an apply swaps another in.
  std::shared_ptr<const kelp_config::Config> config() const { return config_.load(); }
  std::shared_ptr<const Clients> clients() const { return clients_.load(); }
  // The effective settings the core started with: what the gateway binds, and what decides
  // which changes need a restart.
  const kelp_config::Settings& start_settings() const { return start_settings_; }

  // The pause flag: false while the user has paused Kelp.
  bool is_running() const { return running_.load(std::memory_order_relaxed); }
  void set_running(bool on);
  // A request of the channel arrived.
  void seen(Channel channel) { stats.seen(channel); }

  // Puts a configuration into force: new rules, recent-matches capacity, clients and
  // configuration, and a status that says so; the settings that need a restart are flagged. A
  // configuration whose rules do not compile or whose clients cannot be built is refused, shown
  // as the status's config_error, and everything stays as it was. One equal to the one in force
  // changes nothing (unless a config_error is shown, which it then clears).
  kelp::expected<void, ApplyError> apply(kelp_config::Config config);
  // The same for the configuration watcher: the error as its text.
  kelp::expected<void, std::string> apply(std::shared_ptr<const kelp_config::Config> config) override;
  // A configuration file did not load: shown as config_error; the configuration stays.
  void config_load_failed(const std::string& error) override;
  // Compiles the rules in force again with what name detection now offers (after a model was
  // installed). Touches neither the clients nor config_error.
  kelp::expected<void, kelp_engine::RulesError> reload_rules();
  // Builds new upstream clients from the configuration in force and swaps them in.
  kelp::expected<void, std::string> refresh_clients();

  // The end of one exchange on any channel: its log line, the merge of a repeated rate-limited
  // exchange into its earlier row, the status counters and the activity log's queue. Never
  // fails and never waits for the writer thread.
  void record(ActivityRecord record);

  // One round of maintenance: expired vault entries and activity rows older than
  // logging.activity_retention_days go. Failures are logged and retried next round.
  void maintain();
  // Which desktop apps of interception.apps run without the interception proxy (none while
  // interception is off), published as the status's desktop_unprotected when it changed. Starts
  // no tool but reads the process list; may block briefly.
  void check_desktop_apps();

 private:
  struct Parts;
  explicit Core(Parts parts);

  kelp::expected<void, ApplyError> apply_shared(std::shared_ptr<const kelp_config::Config> config);

  const kelp_config::Settings start_settings_;
  const std::shared_ptr<kelp_platform::ProcessList> processes_;
  kelp::Holder<kelp_config::Config> config_;
  kelp::Holder<Clients> clients_;
  std::atomic<bool> running_{true};
};

// The mode's text: "redact", "audit" or "off".
std::string_view mode_text(kelp_config::Mode mode);
// The recent-matches capacity the settings ask for: app.recent_values_count when
// app.show_recent_values is on, else 0.
std::size_t recent_capacity(const kelp_config::Settings& settings);
// Whether a setting that only takes effect at start differs: proxy.listen, proxy.port,
// proxy.allow_non_loopback, proxy.max_body_mb, admin.port, vault.ram_only, vault.key_storage,
// vault.key_file (compared as paths, whatever the key storage).
bool needs_restart(const kelp_config::Settings& now, const kelp_config::Settings& at_start);

}  // namespace kelp_proxy
