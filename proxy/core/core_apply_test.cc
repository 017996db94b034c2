#include <gtest/gtest.h>

#include "proxy/core/core.h"
#include "proxy/core/core_test_fixture.h"
#include "testing/capture_log.h"
#include "testing/fake_keychain.h"
#include "testing/test_ca.h"

namespace kelp_proxy {
namespace {

using kelp_config::Config;
using kelp_config::Settings;
using kelp_testing::CaptureLog;
using test_support::config_of;
using test_support::CoreFixture;

kelp_engine::RulesFile broken_rules() {
  kelp_engine::RulesFile r = kelp_config::default_rules();
  r.regex.push_back({"broken", "SECRET", "(unclosed"});
  return r;
}

// What apply must keep when it refuses a configuration.
struct InForce {
  std::shared_ptr<const Config> config;
  std::shared_ptr<const Clients> clients;
  std::shared_ptr<const kelp_engine::CompiledRules> rules;
  std::size_t capacity;
  std::string mode;
  bool restart;
  std::uint64_t revision;
  explicit InForce(const Core& c)
      : config(c.config()),
        clients(c.clients()),
        rules(c.engine->rules()),
        capacity(c.recent->capacity()),
        mode(c.stats.snapshot().mode),
        restart(c.stats.snapshot().restart_required),
        revision(c.stats.snapshot().config_revision) {}
  void expect_same(const Core& c) const {
    EXPECT_EQ(c.config(), config);
    EXPECT_EQ(c.clients(), clients);
    EXPECT_EQ(c.engine->rules(), rules);
    EXPECT_EQ(c.recent->capacity(), capacity);
    EXPECT_EQ(c.stats.snapshot().mode, mode);
    EXPECT_EQ(c.stats.snapshot().restart_required, restart);
    EXPECT_EQ(c.stats.snapshot().config_revision, revision);
  }
};

TEST(CoreApply, TheConfigurationInForceChangesNothing) {
  CoreFixture f;
  auto core = f.start();
  ASSERT_TRUE(core);
  CaptureLog log;
  const InForce before(*core);
  const auto version = core->stats.version();
  EXPECT_TRUE(core->apply(config_of(CoreFixture::settings())));
  before.expect_same(*core);
  EXPECT_EQ(core->stats.version(), version);
  EXPECT_EQ(log.text(), "");
}

TEST(CoreApply, ARefusedConfigurationKeepsEverythingAndIsReported) {
  struct Case {
    const char* name;
    std::function<Config(CoreFixture&)> make;
  };
  const Case cases[] = {
      {"rules that do not compile",
       [](CoreFixture&) {
         Settings s = CoreFixture::settings();
         s.behavior.mode = kelp_config::Mode::off;
         return config_of(s, broken_rules());
       }},
      {"clients that cannot be built",
       [](CoreFixture& f) {
         Settings s = f.unbuildable_clients();
         s.proxy.port = 9000;
         s.app.show_recent_values = true;
         return config_of(s);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreFixture f;
    auto core = f.start();
    ASSERT_TRUE(core);
    const InForce before(*core);
    CaptureLog log;
    auto applied = core->apply(c.make(f));
    ASSERT_FALSE(applied);
    const std::string text = applied.error().message();
    if (applied.error().kind() == ApplyError::Kind::rules) {
      EXPECT_EQ(applied.error().rules_error()->which(), kelp_engine::RulesError::Case::regex);
      EXPECT_NE(text.find("broken"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, f.unbuildable_clients_error());
    }
    EXPECT_EQ(core->stats.snapshot().config_error, text);
    EXPECT_EQ(log.count("warning configuration rejected; keeping the previous one error=\"" + text + "\""), 1u);
    before.expect_same(*core);
  }
}

TEST(CoreApply, ReapplyingWhileAnErrorIsShownClearsIt) {
  CoreFixture f;
  auto core = f.start();
  ASSERT_TRUE(core);
  ASSERT_FALSE(core->apply(config_of(CoreFixture::settings(), broken_rules())));
  CaptureLog log;
  auto applied = core->apply(std::make_shared<const Config>(config_of(CoreFixture::settings())));
  EXPECT_TRUE(applied);
  EXPECT_FALSE(core->stats.snapshot().config_error);
  EXPECT_EQ(log.count("info configuration applied"), 1u);
}

TEST(CoreApply, AnyChangeRunsTheFullApply) {
  CoreFixture f;
  auto core = f.start();
  ASSERT_TRUE(core);
  const InForce before(*core);
  Settings s = CoreFixture::settings();
  s.app.theme = kelp_config::Theme::dark;
  CaptureLog log;
  ASSERT_TRUE(core->apply(config_of(s)));
  EXPECT_NE(core->engine->rules(), before.rules);  // new rules: the scan cache was emptied
  EXPECT_NE(core->engine->rules()->generation, before.rules->generation);
  EXPECT_NE(core->clients(), before.clients);
  EXPECT_EQ(core->config()->settings.app.theme, kelp_config::Theme::dark);
  EXPECT_EQ(log.count("info configuration applied"), 1u);
  EXPECT_FALSE(core->stats.snapshot().restart_required);
  // An open window learns from the status that the settings moved.
  EXPECT_EQ(core->stats.snapshot().config_revision, before.revision + 1);

  s.behavior.mode = kelp_config::Mode::audit;
  s.app.show_recent_values = true;
  s.app.recent_values_count = 3;
  ASSERT_TRUE(core->apply(config_of(s)));
  EXPECT_EQ(core->stats.snapshot().mode, "audit");
  EXPECT_EQ(core->recent->capacity(), 3u);
  s.app.show_recent_values = false;
  ASSERT_TRUE(core->apply(config_of(s)));
  EXPECT_EQ(core->recent->capacity(), 0u);
  EXPECT_EQ(core->stats.snapshot().config_revision, before.revision + 3);
}

TEST(CoreApply, RestartNeededSettingsAreFlaggedAndClearWhenChangedBack) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    bool restart;
  };
  const Case cases[] = {
      {"proxy.listen", [](Settings& s) { s.proxy.listen = kelp_platform::IpAddress::v4(127, 0, 0, 2); }, true},
      {"proxy.listen family", [](Settings& s) { s.proxy.listen = kelp_platform::IpAddress::parse("::1").value(); },
       true},
      {"proxy.port", [](Settings& s) { s.proxy.port = 9999; }, true},
      {"proxy.allow_non_loopback", [](Settings& s) { s.proxy.allow_non_loopback = true; }, true},
      {"proxy.max_body_mb", [](Settings& s) { s.proxy.max_body_mb = 64; }, true},
      {"admin.port", [](Settings& s) { s.admin.port = 9998; }, true},
      {"vault.ram_only", [](Settings& s) { s.vault.ram_only = true; }, true},
      {"vault.key_storage", [](Settings& s) { s.vault.key_storage = kelp_config::KeyStorage::keychain; }, true},
      {"vault.key_file", [](Settings& s) { s.vault.key_file = "/tmp/other.key"; }, true},
      {"vault.ttl_days", [](Settings& s) { s.vault.ttl_days = 30; }, false},
      {"vault.scope", [](Settings& s) { s.vault.scope = kelp_config::Scope::conversation; }, false},
      {"interception.port", [](Settings& s) { s.interception.port = 9100; }, false},
      {"documents.max_mb", [](Settings& s) { s.documents.max_mb = 5; }, false},
      {"behavior.mode", [](Settings& s) { s.behavior.mode = kelp_config::Mode::off; }, false},
  };
  CoreFixture f;
  auto core = f.start();
  ASSERT_TRUE(core);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings changed = CoreFixture::settings();
    c.change(changed);
    ASSERT_TRUE(core->apply(config_of(changed)));
    EXPECT_EQ(core->stats.snapshot().restart_required, c.restart);
    EXPECT_EQ(core->config()->settings, changed);  // in force all the same
    EXPECT_EQ(core->start_settings(), CoreFixture::settings());
    ASSERT_TRUE(core->apply(config_of(CoreFixture::settings())));
    EXPECT_FALSE(core->stats.snapshot().restart_required);
  }
}

TEST(CoreApply, KeyFileComparesAsAPathWhateverTheKeyStorage) {
  CoreFixture f;
  Settings keychain = CoreFixture::settings();
  keychain.vault.key_storage = kelp_config::KeyStorage::keychain;
  keychain.vault.key_file = "/keys//vault.key";
  CoreOptions o = f.options();
  o.keychain = std::make_shared<kelp_testing::FakeKeychain>();
  auto core = f.start(keychain, std::move(o));
  ASSERT_TRUE(core);
  Settings same = keychain;
  same.vault.key_file = "/keys/vault.key";
  ASSERT_TRUE(core->apply(config_of(same)));
  EXPECT_FALSE(core->stats.snapshot().restart_required);
  Settings other = keychain;
  other.vault.key_file = "/keys/other.key";  // not used under the keychain, flagged all the same
  ASSERT_TRUE(core->apply(config_of(other)));
  EXPECT_TRUE(core->stats.snapshot().restart_required);
  other.vault.key_file.reset();
  ASSERT_TRUE(core->apply(config_of(other)));
  EXPECT_TRUE(core->stats.snapshot().restart_required);
}

TEST(CoreApply, AFileThatDidNotLoadIsShownAndChangesNothing) {
  CoreFixture f;
  auto core = f.start();
  ASSERT_TRUE(core);
  const InForce before(*core);
  CaptureLog log;
  core->config_load_failed("/home/u/.config/kelp/config.yaml: invalid type: string \"x\", expected u16");
  EXPECT_EQ(core->stats.snapshot().config_error,
            "/home/u/.config/kelp/config.yaml: invalid type: string \"x\", expected u16");
  EXPECT_EQ(log.count("warning configuration file rejected; keeping the previous one error="), 1u);
  before.expect_same(*core);
}

TEST(CoreApply, TheWatcherGetsTheErrorText) {
  CoreFixture f;
  auto core = f.start();
  ASSERT_TRUE(core);
  Settings s = CoreFixture::settings();
  s.network.outbound_proxy = kelp_config::OutboundProxy::custom;
  s.network.proxy_url = "http://proxy:70000";
  std::shared_ptr<kelp_config::ConfigSink> sink = core;
  auto applied = sink->apply(std::make_shared<const Config>(config_of(s)));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "network.proxy_url: Port number was not a decimal number between 0 and 65535");
}

// Name detection whose model becomes available while the core runs.
class SwitchableNames final : public NameDetection {
 public:
  bool installed = false;
  RecognizerChoice recognizer(const Config& config) override {
    if (!config.rules.detectors.ner.enabled) return {};
    if (!installed) return {nullptr, "Name detection is on, but its model is not installed."};
    return {std::make_shared<Model>(), std::nullopt};
  }

 private:
  struct Model final : kelp_engine::EntityRecognizer {
    kelp::expected<std::vector<kelp_engine::Entity>, kelp_engine::RecognizerError> recognize(
        std::string_view) const override {
      return std::vector<kelp_engine::Entity>{};
    }
  };
};

TEST(CoreApply, ReloadingTheRulesAfterAModelArrivedClearsOnlyTheNameDetectionError) {
  CoreFixture f;
  auto names = std::make_shared<SwitchableNames>();
  CoreOptions o = f.options();
  o.name_detection = names;
  kelp_engine::RulesFile rules = kelp_config::default_rules();
  rules.detectors.ner.enabled = true;
  auto started = Core::start(f.paths, config_of(CoreFixture::settings(), rules), std::move(o));
  ASSERT_TRUE(started);
  auto core = *started;
  EXPECT_TRUE(core->stats.snapshot().ner_error);
  core->config_load_failed("config.yaml: broken");
  const auto clients = core->clients();
  const auto old_rules = core->engine->rules();

  names->installed = true;
  ASSERT_TRUE(core->reload_rules());
  EXPECT_FALSE(core->stats.snapshot().ner_error);
  EXPECT_EQ(core->stats.snapshot().config_error, "config.yaml: broken");
  EXPECT_EQ(core->clients(), clients);
  EXPECT_NE(core->engine->rules(), old_rules);
  auto redacted = core->engine->redact_text(kelp_engine::ScopeId::profile("default"), "Ada Lovelace");
  EXPECT_TRUE(redacted);  // the engine has a recogniser now
}

TEST(CoreApply, RefreshingTheClientsSwapsThemOrKeepsThemOnFailure) {
  CoreFixture f;
  auto core = f.start();
  ASSERT_TRUE(core);
  const auto first = core->clients();
  CaptureLog log;
  ASSERT_TRUE(core->refresh_clients());
  EXPECT_NE(core->clients(), first);
  EXPECT_EQ(log.count("info upstream clients rebuilt"), 1u);
  // The extra root certificate file of the configuration in force went away: a refresh fails
  // and the clients in use stay.
  Settings with_ca = CoreFixture::settings();
  with_ca.network.extra_ca_file = f.dir / "ca.pem";
  kelp_testing::write_file(*with_ca.network.extra_ca_file, kelp_testing::TestCa::make().ca_pem);
  ASSERT_TRUE(core->apply(config_of(with_ca)));
  const auto second = core->clients();
  std::filesystem::remove(f.dir / "ca.pem");
  auto refreshed = core->refresh_clients();
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(), (f.dir / "ca.pem").string() + ": No such file or directory");
  EXPECT_EQ(core->clients(), second);
}

}  // namespace
}  // namespace kelp_proxy
