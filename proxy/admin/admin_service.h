#pragma once
// The administration service: the one set of operations through which the settings window, the
// tray and the admin API read and change the running system. Every change takes one road: under
// the write lock and the configuration folder's (kelp_config::hold_write_lock, which
// kelp-headless's commands hold too), compute the new settings or rules from the files as they are
// now, check them against the policy locks, save the file, load the whole configuration back and
// apply it, then answer with a view built fresh from what now runs. Certificate set-up and removal
// hold the folder's lock as well. Reads never take a lock.
//
// Thread safety: every operation may be called from any thread at any time. Neither lock is
// re-entrant: operations built on patch_config or put_rules never hold them themselves.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/error.h"
#include "docs/converted.h"
#include "intercept/error.h"
#include "platform/expected.h"
#include "proxy/admin/admin_records.h"
#include "proxy/admin/admin_views.h"
#include "proxy/admin/desktop_control.h"
#include "proxy/core/core.h"

namespace kelp_proxy::admin {

class AdminError {
 public:
  enum class Kind : std::uint8_t { config, bad_request, internal };

  static AdminError config(kelp_config::ConfigError e) {
    std::string text = e.message();  // before the error moves into the answer
    return AdminError(Kind::config, std::move(text), std::move(e));
  }
  static AdminError bad_request(std::string message) { return AdminError(Kind::bad_request, std::move(message)); }
  static AdminError internal(std::string message) { return AdminError(Kind::internal, std::move(message)); }

  Kind kind() const { return kind_; }
  // A configuration change that a managed-policy lock refused: the conflict kind.
  bool locked() const { return config_ && config_->which() == kelp_config::ConfigError::Case::locked; }
  const std::optional<kelp_config::ConfigError>& config_error() const { return config_; }
  // What the window shows, unchanged.
  const std::string& message() const { return message_; }

 private:
  AdminError(Kind k, std::string m, std::optional<kelp_config::ConfigError> c = std::nullopt)
      : kind_(k), message_(std::move(m)), config_(std::move(c)) {}
  Kind kind_;
  std::string message_;
  std::optional<kelp_config::ConfigError> config_;
};

template <class T>
using Answer = kelp::expected<T, AdminError>;

struct AdminOptions {
  // Where download tasks run (the async runtime); without one, downloads are refused.
  boost::asio::any_io_executor tasks;
  // Where the document test read converts (the blocking pool); without one, on `tasks`.
  boost::asio::any_io_executor blocking;
  // Interception and desktop apps; default: the system's over the core's data directory.
  std::shared_ptr<DesktopControl> desktop;
};

class AdminService : public std::enable_shared_from_this<AdminService> {
 public:
  explicit AdminService(std::shared_ptr<Core> core, AdminOptions options = {});
  AdminService(const AdminService&) = delete;
  AdminService& operator=(const AdminService&) = delete;

  const std::shared_ptr<Core> core;
  // Serialises patch_config and put_rules (and through them every composite writer).
  std::mutex write_lock;

  // Settings and rules.
  ConfigView get_config() const;
  Answer<ConfigView> patch_config(const boost::json::value& patch);
  // A patch computed from the configuration in the files while the write locks are held, so a
  // change that lands between reading and writing is never lost. `make` answers the patch, none for
  // "nothing to change" (then nothing is saved), or a refusal.
  using PatchMaker = std::function<Answer<std::optional<boost::json::value>>(const kelp_config::Config&)>;
  Answer<ConfigView> patch_with(const PatchMaker& make);
  RulesView get_rules() const;
  Answer<RulesView> put_rules(kelp_engine::RulesFile rules);
  // The same for a rules document computed from the one in the files, under the write locks.
  using RulesMaker = std::function<Answer<kelp_engine::RulesFile>(const kelp_config::Config&)>;
  Answer<RulesView> put_rules_with(const RulesMaker& make);
  Answer<RulesView> import_rules(std::string_view text, bool replace);
  std::string export_rules() const;
  Answer<DictionaryImportResult> import_dictionary(const DictionaryImport& request);
  Answer<TestResult> test_rules(const TestRequest& request) const;

  // Status, vault, activity.
  StatusView status() const;
  StatusView set_running(bool running);
  boost::json::object diagnostics() const;
  Answer<void> vault_clear();
  std::vector<RecentMatch> recent_matches() const;
  Answer<std::vector<ActivityRecord>> activity(const ActivityFilter& filter) const;
  Answer<std::string> activity_csv(const ActivityFilter& filter) const;

  // Components.
  NerView ner_status() const;
  Answer<NerView> ner_remove();
  Answer<NerView> ner_download();
  DocsView docs_status() const;
  Answer<DocsView> docs_remove();
  Answer<DocsView> docs_download();
  boost::asio::awaitable<Answer<kelp_docs::Converted>> docs_read(DocReadRequest request) const;

  // Interception and desktop apps (all block: run them where blocking is allowed).
  CertStatus interception_status();
  Answer<CertStatus> interception_setup();
  Answer<CertStatus> interception_uninstall();
  Answer<CertStatus> open_desktop(std::string_view app, bool through_proxy);
  Answer<CertStatus> interception_open() { return open_desktop("claude", true); }
  Answer<CertStatus> interception_open_normal() { return open_desktop("claude", false); }
  Answer<CertStatus> interception_open_chatgpt() { return open_desktop("chatgpt", true); }
  Answer<CertStatus> interception_open_chatgpt_normal() { return open_desktop("chatgpt", false); }

  // The provider check: one test request through the gateway.
  boost::asio::awaitable<Answer<VerifyResult>> verify(VerifyRequest request) const;

  const AdminOptions& options() const { return options_; }

 private:
  // Saves with `save`, loads and applies; on a refused apply the file's earlier bytes are
  // written back. Called with the write lock held.
  Answer<void> save_and_apply(const std::filesystem::path& file,
                              const std::function<kelp::expected<void, kelp_config::ConfigError>()>& save);
  VaultView vault_figures() const;

  AdminOptions options_;
  mutable std::mutex vault_cache_mu_;
  mutable std::optional<std::pair<std::uint64_t, VaultView>> vault_cache_;  // by status version
};

// An interception failure as the service answers it: a bad request with its text.
AdminError intercept_err(const kelp_intercept::Error& error);
// The first character replaced by its full upper-case mapping ("ß" becomes "SS"); the rest as is.
std::string capitalise(std::string_view text);
// A URL setting as the diagnostics show it: user information replaced by "(set)".
std::string hide_credentials(std::string_view url);

}  // namespace kelp_proxy::admin
