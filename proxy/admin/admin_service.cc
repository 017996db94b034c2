#include "proxy/admin/admin_service.h"

#include <spdlog/spdlog.h>
#include <sys/utsname.h>

#include <boost/json.hpp>

#include "config/dictionary_import.h"
#include "config/patch.h"
#include "config/rules_store.h"
#include "config/settings_json.h"
#include "config/write_lock.h"
#include "docs/handler.h"
#include "platform/atomic_file.h"
#include "platform/read_file.h"
#include "proxy/core/docs_service.h"
#include "proxy/core/ner_service.h"
#include "text/unicode.h"

namespace kelp_proxy::admin {

namespace bj = boost::json;
using kelp_config::Config;
using kelp_config::ConfigError;
using kelp_engine::RulesFile;

namespace {

std::vector<std::string> locked_paths(const Config& c) { return {c.locked.begin(), c.locked.end()}; }

std::shared_ptr<ner::NerService> ner_service(const Core& core) {
  return std::dynamic_pointer_cast<ner::NerService>(core.ner);
}

// The files the service writes are small; this bounds what a restore keeps in memory.
constexpr std::size_t kMaxConfigFile = 64u << 20;

// The configuration folder's write lock, which kelp-headless's commands hold too.
Answer<kelp_config::WriteLock> hold_write_lock(const Core& core) {
  auto lock = kelp_config::hold_write_lock(core.paths);
  if (!lock) return kelp::make_unexpected(AdminError::internal(core.paths.config_dir.string() + ": " + lock.error().message()));
  return std::move(*lock);
}

// What a change starts from, read under the write lock: the files as they are now, so that a
// change another writer (kelp-headless's cert and open commands) saved since the core applied it
// is kept rather than overwritten, and then undone by the watcher. When the files do not load, the
// configuration in force.
std::shared_ptr<const Config> files_now(const Core& core) {
  auto on_disk = kelp_config::load(core.paths);
  if (!on_disk) return core.config();
  return std::make_shared<const Config>(std::move(*on_disk));
}

}  // namespace

AdminService::AdminService(std::shared_ptr<Core> c, AdminOptions options)
    : core(std::move(c)), options_(std::move(options)) {
  if (!options_.desktop) {
    std::weak_ptr<Core> weak = core;
    options_.desktop = system_desktop(core->paths, [weak] {
      auto c = weak.lock();
      return c ? c->config()->settings.vault.key_storage : kelp_config::KeyStorage::keychain;
    });
  }
  if (!options_.blocking) options_.blocking = options_.tasks;
}

// ---- settings and rules ----

ConfigView AdminService::get_config() const {
  const auto cfg = core->config();
  return ConfigView{cfg->settings, locked_paths(*cfg), std::string(kelp_config::kDefaultPlaceholderExplanation)};
}

Answer<void> AdminService::save_and_apply(const std::filesystem::path& file,
                                          const std::function<kelp::expected<void, ConfigError>()>& save) {
  // What the file held before, so a change the core refuses does not stay on disk to stop the
  // next start (absent: none; unreadable: nothing to put back).
  std::optional<std::string> before;
  bool existed = false;
  if (auto read = kelp_platform::read_regular_file(file, kMaxConfigFile)) {
    before = std::move(*read);
    existed = true;
  } else {
    existed = read.error().code != std::errc::no_such_file_or_directory;
  }
  auto put_back = [&] {
    if (before) {
      if (auto r = kelp_platform::replace_file(file, *before); !r)
        spdlog::warn("could not restore the previous file path={} error={}", file.string(), r.error().message());
    } else if (!existed) {
      std::error_code ec;
      std::filesystem::remove(file, ec);
    }
  };

  if (auto s = save(); !s) return kelp::make_unexpected(AdminError::config(std::move(s.error())));
  auto loaded = kelp_config::load(core->paths);
  if (!loaded) {
    put_back();
    return kelp::make_unexpected(AdminError::config(std::move(loaded.error())));
  }
  if (auto applied = core->apply(std::move(*loaded)); !applied) {
    put_back();
    return kelp::make_unexpected(AdminError::bad_request(applied.error().message()));
  }
  return {};
}

Answer<ConfigView> AdminService::patch_config(const bj::value& patch) {
  return patch_with([&](const Config&) -> Answer<std::optional<bj::value>> { return patch; });
}

Answer<ConfigView> AdminService::patch_with(const PatchMaker& make) {
  std::lock_guard lock(write_lock);
  auto files = hold_write_lock(*core);
  if (!files) return kelp::make_unexpected(std::move(files.error()));
  std::shared_ptr<const Config> cfg = files_now(*core);
  auto patch = make(*cfg);
  if (!patch) return kelp::make_unexpected(std::move(patch.error()));
  if (!*patch) return get_config();
  auto settings = kelp_config::patch_settings(*cfg, **patch);
  if (!settings) return kelp::make_unexpected(AdminError::config(std::move(settings.error())));
  cfg.reset();
  const kelp_config::Paths& paths = core->paths;
  auto done = save_and_apply(paths.settings_file(), [&] { return kelp_config::save_settings(paths, *settings); });
  if (!done) return kelp::make_unexpected(std::move(done.error()));
  return get_config();
}

RulesView AdminService::get_rules() const {
  const auto cfg = core->config();
  return RulesView{cfg->user_rules, cfg->rules, locked_paths(*cfg)};
}

Answer<RulesView> AdminService::put_rules(RulesFile rules) {
  return put_rules_with([&](const Config&) -> Answer<RulesFile> { return std::move(rules); });
}

Answer<RulesView> AdminService::put_rules_with(const RulesMaker& make) {
  std::lock_guard lock(write_lock);
  auto files = hold_write_lock(*core);
  if (!files) return kelp::make_unexpected(std::move(files.error()));
  std::shared_ptr<const Config> cfg = files_now(*core);
  auto rules = make(*cfg);
  if (!rules) return kelp::make_unexpected(std::move(rules.error()));
  if (auto checked = kelp_config::check_rules(*cfg, *rules); !checked)
    return kelp::make_unexpected(AdminError::config(std::move(checked.error())));
  cfg.reset();
  const kelp_config::Paths& paths = core->paths;
  auto done = save_and_apply(paths.rules_file(), [&] { return kelp_config::save_rules(paths, *rules); });
  if (!done) return kelp::make_unexpected(std::move(done.error()));
  return get_rules();
}

namespace {

// Appends each entry of `more` that `list` does not hold yet (compared exactly), in order.
template <class T>
void append_new(std::vector<T>& list, const std::vector<T>& more) {
  for (const T& item : more) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
  }
}

}  // namespace

Answer<RulesView> AdminService::import_rules(std::string_view text, bool replace) {
  auto parsed = kelp_config::parse_rules(text);
  if (!parsed) return kelp::make_unexpected(AdminError::config(std::move(parsed.error())));
  return put_rules_with([&](const Config& cfg) -> Answer<RulesFile> {
    if (replace) return *parsed;
    // A merge keeps the user's version and detectors and adds what is new, so importing one file
    // twice changes nothing the second time.
    RulesFile merged = cfg.user_rules;
    append_new(merged.dictionary, parsed->dictionary);
    append_new(merged.regex, parsed->regex);
    append_new(merged.allowlist, parsed->allowlist);
    return merged;
  });
}

std::string AdminService::export_rules() const { return kelp_engine::rules_to_yaml(core->config()->user_rules); }

Answer<DictionaryImportResult> AdminService::import_dictionary(const DictionaryImport& request) {
  auto entries = kelp_config::dictionary::parse_list(request.text, request.format, request.type, request.match_case);
  if (!entries) return kelp::make_unexpected(AdminError::config(std::move(entries.error())));
  const std::size_t n = entries->size();
  std::size_t added = 0;
  auto rules = put_rules_with([&](const Config& cfg) -> Answer<RulesFile> {
    RulesFile doc = cfg.user_rules;
    if (request.replace) doc.dictionary.clear();
    added = kelp_config::dictionary::merge_terms(doc.dictionary, *entries);
    return doc;
  });
  if (!rules) return kelp::make_unexpected(std::move(rules.error()));
  return DictionaryImportResult{std::move(*rules), added, n - added};
}

namespace {

std::string source_label(const kelp_engine::Source& source) {
  switch (source.type) {
    case kelp_engine::Source::Type::dictionary: return "dictionary";
    case kelp_engine::Source::Type::builtin: return "built-in";
    case kelp_engine::Source::Type::regex: return "regex: " + (source.rule ? *source.rule : std::string());
    case kelp_engine::Source::Type::ner: return "name detection";
  }
  return "built-in";
}

}  // namespace

Answer<TestResult> AdminService::test_rules(const TestRequest& request) const {
  const auto cfg = core->config();
  const RulesFile& rules = request.rules ? *request.rules : cfg->rules;
  std::shared_ptr<const kelp_engine::EntityRecognizer> recognizer;
  if (rules.detectors.ner.enabled) {
    if (auto ner = ner_service(*core)) {
      if (auto model = ner->load()) recognizer = *model;
    }
  }
  auto compiled = kelp_engine::CompiledRules::compile(rules, cfg->engine_options(), recognizer);
  if (!compiled) return kelp::make_unexpected(AdminError::bad_request(compiled.error().message()));
  // Its own rules and nothing shared: an in-memory vault of its own, no recorder, no cache.
  auto engine = kelp_engine::Engine::builder().compiled_rules(std::move(*compiled)).cache_budget(0).build();
  if (!engine) return kelp::make_unexpected(AdminError::internal(engine.error().message()));
  const kelp_engine::ScopeId scope = kelp_engine::ScopeId::profile("playground");
  auto redacted = (*engine)->redact_text(scope, request.text);
  if (!redacted) {
    if (redacted.error().type() == kelp_engine::Error::Type::no_model) {
      return kelp::make_unexpected(AdminError::bad_request(
          "name detection is turned on but its model is not installed; download it on the Rules screen or turn "
          "name detection off"));
    }
    return kelp::make_unexpected(AdminError::internal(redacted.error().message()));
  }
  TestResult result;
  result.matches.reserve(redacted->matches.size());
  for (const kelp_engine::Match& m : redacted->matches) {
    result.matches.push_back(TestMatch{m.start, m.end, m.kind.str(), source_label(m.source),
                                       request.text.substr(m.start, m.end - m.start)});
  }
  result.restored = (*engine)->restore_text(scope, redacted->text).text;
  result.redacted = std::move(redacted->text);
  return result;
}

// ---- status, vault, activity ----

VaultView AdminService::vault_figures() const {
  // Counting a large vault on disk costs far more than the rest of the status, which the window
  // and the tray ask for at every change. Every exchange that adds values also changes the
  // status, so the figures are kept per status version (and dropped when the vault is cleared).
  const std::uint64_t version = core->stats.version();
  {
    std::lock_guard lock(vault_cache_mu_);
    if (vault_cache_ && vault_cache_->first == version) return vault_cache_->second;
  }
  auto info = core->vault->info();
  if (!info) return {};  // not kept: the next call asks again
  const VaultView figures{info->entries, info->oldest_created_at, info->persistent};
  std::lock_guard lock(vault_cache_mu_);
  vault_cache_.emplace(version, figures);
  return figures;
}

StatusView AdminService::status() const {
  StatusView v;
  v.components = components::components();
  v.status = core->stats.snapshot();
  v.gateway_port = core->start_settings().proxy.port;
  v.vault = vault_figures();
  return v;
}

StatusView AdminService::set_running(bool running) {
  core->set_running(running);
  return status();
}

std::string hide_credentials(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t host_at = scheme + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", host_at), url.size());
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < host_at) return std::string(url);
  return std::string(url.substr(0, host_at)) + "(set)" + std::string(url.substr(at));
}

bj::object AdminService::diagnostics() const {
  const auto cfg = core->config();
  bj::object o;
  o.emplace("version", kVersion);
  o.emplace("components", components::to_json(components::components()));
  o.emplace("os", "linux");
  struct utsname u {};
  o.emplace("arch", ::uname(&u) == 0 ? std::string(u.machine) : std::string("unknown"));

  auto settings = kelp_config::settings_to_json(cfg->settings);
  bj::value s = settings ? std::move(*settings) : bj::value(nullptr);
  // Credentials never leave in a diagnostics file: the outbound proxy's address whole, and the
  // user information of every other address setting.
  bj::error_code ec;
  if (auto* p = s.find_pointer("/network/proxy_url", ec); p && p->is_string()) *p = "(set)";
  for (const char* provider : {"/providers/anthropic/upstream", "/providers/openai/upstream"}) {
    if (auto* p = s.find_pointer(provider, ec); p && p->is_string()) *p = hide_credentials(p->as_string());
  }
  o.emplace("settings", std::move(s));
  bj::array locked;
  for (const std::string& l : cfg->locked) locked.emplace_back(l);
  o.emplace("locked", std::move(locked));

  const kelp_engine::Detectors& d = cfg->rules.detectors;
  bj::object detectors;
  detectors.emplace("email", d.email.enabled);
  detectors.emplace("phone", d.phone.enabled);
  detectors.emplace("card", d.card.enabled);
  detectors.emplace("iban", d.iban.enabled);
  detectors.emplace("secret", d.secret.enabled);
  detectors.emplace("ip", d.ip.enabled);
  detectors.emplace("url", d.url.enabled);
  detectors.emplace("natid", d.natid.enabled);
  bj::object rules;
  rules.emplace("detectors", std::move(detectors));
  rules.emplace("dictionary_terms", cfg->rules.dictionary.size());
  rules.emplace("regex_rules", cfg->rules.regex.size());
  rules.emplace("allowlist_entries", cfg->rules.allowlist.size());
  o.emplace("rules", std::move(rules));
  o.emplace("status", kelp_proxy::to_json(core->stats.snapshot()));
  o.emplace("vault", to_json(vault_figures()));
  return o;
}

Answer<void> AdminService::vault_clear() {
  core->recent->clear();
  auto cleared = core->vault->clear();
  {
    std::lock_guard lock(vault_cache_mu_);
    vault_cache_.reset();
  }
  // The status shows the vault's figures: its watchers (and other services' caches) learn of it.
  core->stats.update([](StatusSnapshot&) {});
  if (!cleared) return kelp::make_unexpected(AdminError::internal(cleared.error().message()));
  return {};
}

std::vector<RecentMatch> AdminService::recent_matches() const { return core->recent->list(); }

Answer<std::vector<ActivityRecord>> AdminService::activity(const ActivityFilter& filter) const {
  auto rows = core->activity.list(filter);
  if (!rows) return kelp::make_unexpected(AdminError::internal(rows.error().message));
  return std::move(*rows);
}

Answer<std::string> AdminService::activity_csv(const ActivityFilter& filter) const {
  auto csv = core->activity.csv(filter);
  if (!csv) return kelp::make_unexpected(AdminError::internal(csv.error().message));
  return std::move(*csv);
}

// ---- components ----

NerView AdminService::ner_status() const {
  NerView v;
  v.enabled = core->config()->rules.detectors.ner.enabled;
  if (auto ner = ner_service(*core)) {
    v.install = ner->status();
    v.job = ner->job().get();
    v.loaded = ner->loaded();
  }
  v.error = core->stats.snapshot().ner_error;
  return v;
}

Answer<NerView> AdminService::ner_remove() {
  if (core->config()->rules.detectors.ner.enabled)
    return kelp::make_unexpected(AdminError::bad_request("Turn name detection off before removing its model."));
  if (auto ner = ner_service(*core)) {
    if (auto r = ner->remove(); !r) return kelp::make_unexpected(AdminError::internal(r.error()));
  }
  return ner_status();
}

DocsView AdminService::docs_status() const {
  DocsView v;
  v.enabled = core->config()->settings.documents.enabled;
  if (!core->docs) return v;
  const auto& pdf = core->docs->pdf();
  v.loaded = pdf->is_loaded();
  v.install = pdf->installation().status();
  v.install.installed = v.install.installed || v.loaded;
  v.job = core->docs->jobs().get();
  for (const kelp_docs::handler::FileTypePtr& type : core->docs->registry()->types()) {
    const kelp_docs::Format& f = type->format();
    FileTypeView t;
    t.id = std::string(f.name);
    t.name = std::string(f.label);
    t.extensions.assign(f.extensions.begin(), f.extensions.end());
    t.group = std::string(kelp_docs::handler::group_name(type->group()));
    t.default_enabled = type->default_enabled();
    t.enabled = core->config()->settings.documents.type_enabled(f.name, t.default_enabled);
    t.status = kelp_docs::handler::to_json(type->status());
    v.types.push_back(std::move(t));
  }
  return v;
}

Answer<DocsView> AdminService::docs_remove() {
  if (core->docs) {
    if (auto r = core->docs->remove(); !r) return kelp::make_unexpected(AdminError::internal(r.error()));
  }
  return docs_status();
}

// ---- interception and desktop apps ----

AdminError intercept_err(const kelp_intercept::Error& error) { return AdminError::bad_request(error.message()); }

std::string capitalise(std::string_view text) {
  if (text.empty()) return {};
  std::size_t len = 0;
  kelp_text::unicode::decode_at(text, 0, &len);
  return kelp_text::unicode::to_upper(text.substr(0, len)) + std::string(text.substr(len));
}

CertStatus AdminService::interception_status() {
  core->check_desktop_apps();
  const auto cfg = core->config();
  const kelp_intercept::CaStatus ca = options_.desktop->status();
  CertStatus s;
  s.supported = ca.supported;
  s.installed = ca.installed;
  s.trusted = ca.trusted;
  s.enabled = cfg->settings.interception.enabled;
  s.port = cfg->settings.interception.port;
  s.common_name = ca.common_name;
  s.message = ca.message;
  s.capture = cfg->settings.interception.capture;
  const auto current = options_.desktop->capture_dir();
  s.capture_dir = (current ? *current : core->paths.data_dir / "captures").string();
  return s;
}

namespace {

bj::value interception_patch(bj::object inner) {
  bj::object o;
  o.emplace("interception", std::move(inner));
  return o;
}

bj::array string_array(const std::vector<std::string>& list) {
  bj::array a;
  for (const std::string& s : list) a.emplace_back(s);
  return a;
}

}  // namespace

Answer<CertStatus> AdminService::interception_setup() {
  {
    // Two set-ups at once would pair one's certificate with the other's key.
    auto files = hold_write_lock(*core);
    if (!files) return kelp::make_unexpected(std::move(files.error()));
    if (auto r = options_.desktop->setup(); !r) return kelp::make_unexpected(intercept_err(r.error()));
  }
  auto patched = patch_with([](const Config& cfg) -> Answer<std::optional<bj::value>> {
    bj::object inner;
    inner.emplace("enabled", true);
    inner.emplace("hosts", string_array(kelp_config::merge_interception_hosts(cfg.settings.interception.hosts)));
    return interception_patch(std::move(inner));
  });
  if (!patched) return kelp::make_unexpected(std::move(patched.error()));
  return interception_status();
}

Answer<CertStatus> AdminService::interception_uninstall() {
  {
    auto files = hold_write_lock(*core);
    if (!files) return kelp::make_unexpected(std::move(files.error()));
    if (auto r = options_.desktop->uninstall(); !r) return kelp::make_unexpected(intercept_err(r.error()));
  }
  // The host and app lists stay for the next set-up.
  auto patched = patch_config(interception_patch(bj::object{{"enabled", false}}));
  if (!patched) return kelp::make_unexpected(std::move(patched.error()));
  return interception_status();
}

Answer<CertStatus> AdminService::open_desktop(std::string_view app, bool through_proxy) {
  if (app != "claude" && app != "chatgpt") return kelp::make_unexpected(AdminError::bad_request("unknown desktop app"));
  if (through_proxy) {
    if (!core->config()->settings.interception.enabled)
      return kelp::make_unexpected(AdminError::bad_request("Interception is off. Set up the certificate first."));
    auto covers = options_.desktop->covers_chatgpt();
    if (!covers) return kelp::make_unexpected(intercept_err(covers.error()));
    auto hosts = patch_with([&](const Config& cfg) -> Answer<std::optional<bj::value>> {
      const auto& now = cfg.settings.interception.hosts;
      auto wanted = kelp_config::hosts_for_desktop_open(app, now, *covers);
      if (!wanted) return kelp::make_unexpected(AdminError::bad_request(wanted.error()));
      if (*wanted == now) return std::optional<bj::value>();
      return interception_patch(bj::object{{"hosts", string_array(*wanted)}});
    });
    if (!hosts) return kelp::make_unexpected(std::move(hosts.error()));
  }
  const std::uint16_t port = core->config()->settings.interception.port;
  if (auto r = options_.desktop->open(app, through_proxy ? std::optional<std::uint16_t>(port) : std::nullopt); !r)
    return kelp::make_unexpected(intercept_err(r.error()));
  if (through_proxy) {
    options_.desktop->begin_capture(app);
  } else {
    options_.desktop->end_capture();
  }
  auto apps = patch_with([&](const Config& cfg) -> Answer<std::optional<bj::value>> {
    const auto& now = cfg.settings.interception.apps;
    auto wanted = kelp_config::with_desktop_app(now, app, through_proxy);
    if (wanted == now) return std::optional<bj::value>();
    return interception_patch(bj::object{{"apps", string_array(wanted)}});
  });
  if (!apps) return kelp::make_unexpected(std::move(apps.error()));
  return interception_status();
}

}  // namespace kelp_proxy::admin
