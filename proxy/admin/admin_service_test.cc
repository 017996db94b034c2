// The administration service's settings, rules, status, vault and activity operations over a
// core with its real files.
#include "proxy/admin/admin_service.h"

#include <gtest/gtest.h>

#include <thread>

#include "config/write_lock.h"
#include "proxy/admin/admin_guard.h"
#include "proxy/admin/admin_test_fixture.h"
#include "testing/capture_log.h"

namespace kelp_proxy::admin {
namespace {

namespace bj = boost::json;
using test_support::AdminFixture;

TEST(AdminSettings, APatchThatChangesNothingStillSavesAndAnswersTheConfiguration) {
  AdminFixture a;
  AdminFixture::write(a.f.paths.settings_file(), "# my own notes\n" + a.settings_file());
  auto view = a.admin->patch_config(bj::object{});
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(a.settings_file().find("# my own notes"), std::string::npos);  // written anew
  EXPECT_EQ(write(*view), write(a.admin->get_config()));
}

// A change another writer saved meanwhile (kelp-headless's "cert setup" or "open" while the app
// runs), not yet applied by the watcher, is kept by the next change through the service rather
// than overwritten with what the core had in force, and then undone by the watcher.
TEST(AdminSettings, AChangeAnotherWriterSavedIsKept) {
  AdminFixture a;
  kelp_config::Settings theirs = a.core->config()->settings;
  theirs.interception.enabled = true;
  ASSERT_TRUE(kelp_config::save_settings(a.f.paths, theirs));
  kelp_engine::RulesFile their_rules = a.core->config()->user_rules;
  their_rules.allowlist.push_back("theirs");
  ASSERT_TRUE(kelp_config::save_rules(a.f.paths, their_rules));

  auto patched = a.admin->patch_config(bj::object{{"documents", bj::object{{"max_pages", 77}}}});
  ASSERT_TRUE(patched) << patched.error().message();
  auto imported = a.admin->import_rules("allowlist: [mine]\n", false);
  ASSERT_TRUE(imported) << imported.error().message();

  auto on_disk = kelp_config::load(a.f.paths);
  ASSERT_TRUE(on_disk);
  for (const kelp_config::Config& c : {*a.core->config(), *on_disk}) {
    EXPECT_TRUE(c.settings.interception.enabled);
    EXPECT_EQ(c.settings.documents.max_pages, 77u);
    const auto& allowed = c.user_rules.allowlist;
    for (const std::string want : {"theirs", "mine"})
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), want), allowed.end()) << want;
  }
}

// Changes are made under the configuration folder's write lock, the one kelp-headless's commands
// hold while they change the same files.
TEST(AdminSettings, ChangesHoldTheConfigurationFoldersWriteLock) {
  AdminFixture a;
  auto held = [&] { return !kelp_platform::FolderLock::try_hold(a.f.paths.config_dir, kelp_config::kWriteLockName); };
  bool patching = false, putting_rules = false;
  auto patched = a.admin->patch_with([&](const kelp_config::Config&) -> Answer<std::optional<bj::value>> {
    patching = held();
    return std::optional<bj::value>(bj::object{});
  });
  ASSERT_TRUE(patched) << patched.error().message();
  auto put = a.admin->put_rules_with([&](const kelp_config::Config& c) -> Answer<kelp_engine::RulesFile> {
    putting_rules = held();
    return c.user_rules;
  });
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_TRUE(patching);
  EXPECT_TRUE(putting_rules);
  EXPECT_FALSE(held()) << "let go after the change";
}

TEST(AdminSettings, APatchAppliesAndTheWatcherFindsNothingMoreToApply) {
  AdminFixture a;
  kelp_testing::CaptureLog log;
  auto view = a.admin->patch_config(AdminFixture::json(R"({"behavior":{"mode":"audit"}})"));
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->settings.behavior.mode, kelp_config::Mode::audit);
  EXPECT_EQ(a.core->stats.snapshot().mode, "audit");
  // What the configuration watcher does after the file changed: load and apply.
  auto reloaded = kelp_config::load(a.f.paths);
  ASSERT_TRUE(reloaded);
  ASSERT_TRUE(a.core->apply(std::move(*reloaded)));
  EXPECT_EQ(log.count("configuration applied"), 1u) << log.text();
}

TEST(AdminSettings, ALockedPathIsAConflictAndLeavesTheFileAsItWas) {
  AdminFixture a(kelp_proxy::test_support::CoreFixture::settings(), "lock:\n  behavior.mode: redact\n  app.theme: dark\n");
  const std::string before = a.settings_file();
  auto view = a.admin->patch_config(AdminFixture::json(R"({"behavior":{"mode":"audit"}})"));
  ASSERT_FALSE(view);
  EXPECT_TRUE(view.error().locked());
  EXPECT_EQ(view.error().message(), "behavior.mode is locked by the managed policy");
  EXPECT_EQ(status_of(view.error()), 409);
  EXPECT_EQ(a.settings_file(), before);
  // Both reads list every locked path, sorted.
  const std::vector<std::string> locked{"app.theme", "behavior.mode"};
  EXPECT_EQ(a.admin->get_config().locked, locked);
  EXPECT_EQ(a.admin->get_rules().locked, locked);
}

TEST(AdminSettings, AChangeTheCoreRefusesIsPutBackOffTheDisk) {
  AdminFixture a;
  const std::string before = a.settings_file();
  const std::string missing = (a.f.dir / "missing.pem").string();
  auto view = a.admin->patch_config(bj::object{{"network", bj::object{{"extra_ca_file", missing}}}});
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().kind(), AdminError::Kind::bad_request);
  EXPECT_NE(view.error().message().find("missing.pem"), std::string::npos) << view.error().message();
  EXPECT_EQ(a.settings_file(), before);  // the next start reads what runs now
  EXPECT_TRUE(a.core->stats.snapshot().config_error);
  EXPECT_FALSE(a.core->config()->settings.network.extra_ca_file);
  auto next_start = kelp_config::load(a.f.paths);
  ASSERT_TRUE(next_start);
  EXPECT_FALSE(next_start->settings.network.extra_ca_file);
}

TEST(AdminRules, AMergeImportAddsOnlyWhatIsNewAndKeepsTheDetectors) {
  AdminFixture a;
  kelp_engine::RulesFile mine = a.core->config()->user_rules;
  mine.detectors.phone.enabled = false;
  mine.dictionary.push_back({"Acme", "CLIENT", false});
  ASSERT_TRUE(a.admin->put_rules(mine));

  const std::string text = "detectors: {phone: {enabled: true}}\ndictionary:\n  - {term: Acme, type: CLIENT}\n"
                           "  - {term: Globex, type: CLIENT}\nregex:\n  - {name: ticket, pattern: 'T-\\d+', type: TICKET}\n";
  auto first = a.admin->import_rules(text, false);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->rules.detectors.phone.enabled);
  ASSERT_EQ(first->rules.dictionary.size(), 2u);
  EXPECT_EQ(first->rules.dictionary[1].term, "Globex");
  EXPECT_EQ(first->rules.allowlist, mine.allowlist);  // the default allowlist is not appended again
  const std::string after_first = a.rules_file();

  auto second = a.admin->import_rules(text, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rules, first->rules);
  EXPECT_EQ(a.rules_file(), after_first);

  // JSON is read like YAML; replace takes the document whole.
  auto replaced = a.admin->import_rules(R"({"dictionary":[{"term":"Initech","type":"CLIENT"}],"allowlist":[]})", true);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_TRUE(replaced->rules.detectors.phone.enabled);
  ASSERT_EQ(replaced->rules.dictionary.size(), 1u);
  EXPECT_TRUE(replaced->rules.allowlist.empty());
}

TEST(AdminRules, AnImportThatDoesNotParseChangesNothing) {
  AdminFixture a;
  ASSERT_TRUE(a.admin->put_rules(a.core->config()->user_rules));
  const std::string before = a.rules_file();
  for (const char* text : {"dictionary: [unclosed", "version: [1]", "{\"regex\": 5}"}) {
    auto r = a.admin->import_rules(text, true);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), AdminError::Kind::config);
    EXPECT_EQ(r.error().message().rfind("(rules): ", 0), 0u) << r.error().message();
    EXPECT_EQ(a.rules_file(), before);
  }
}

TEST(AdminRules, DictionaryImportCountsAddedAndSkipped) {
  AdminFixture a;
  DictionaryImport twice{"Acme\nACME\n", kelp_config::dictionary::ListFormat::text, "CLIENT", false, false};
  auto r = a.admin->import_dictionary(twice);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->added, 1u);
  EXPECT_EQ(r->skipped, 1u);

  DictionaryImport again = twice;  // merged: already there
  again.text = "acme\nGlobex\n";
  r = a.admin->import_dictionary(again);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->added, 1u);
  EXPECT_EQ(r->skipped, 1u);

  again.replace = true;  // the dictionary is emptied first, so both count as added
  r = a.admin->import_dictionary(again);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->added, 2u);
  EXPECT_EQ(r->rules.rules.dictionary.size(), 2u);

  DictionaryImport bad = twice;
  bad.type = "not a kind";
  const std::string before = a.rules_file();
  EXPECT_FALSE(a.admin->import_dictionary(bad));
  EXPECT_EQ(a.rules_file(), before);
}

TEST(AdminRules, ConcurrentImportsAndPatchesLoseNoChange) {
  AdminFixture a;
  constexpr int kWriters = 50;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      const std::string n = std::to_string(i);
      switch (i % 3) {
        case 0: {
          auto r = a.admin->import_dictionary(
              {"term" + n, kelp_config::dictionary::ListFormat::text, "CLIENT", true, false});
          EXPECT_TRUE(r) << r.error().message();
          break;
        }
        case 1: {
          auto r = a.admin->import_rules("allowlist: [allowed" + n + "]\n", false);
          EXPECT_TRUE(r) << r.error().message();
          break;
        }
        default: {
          auto r = a.admin->patch_config(bj::object{{"documents", bj::object{{"max_pages", 100 + i}}}});
          EXPECT_TRUE(r) << r.error().message();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  auto on_disk = kelp_config::load(a.f.paths);
  ASSERT_TRUE(on_disk);
  for (const auto& rules : {a.core->config()->user_rules, on_disk->user_rules}) {
    for (int i = 0; i < kWriters; ++i) {
      const std::string n = std::to_string(i);
      if (i % 3 == 0) {
        EXPECT_TRUE(std::any_of(rules.dictionary.begin(), rules.dictionary.end(),
                                [&](const auto& e) { return e.term == "term" + n; }))
            << n;
      } else if (i % 3 == 1) {
        EXPECT_NE(std::find(rules.allowlist.begin(), rules.allowlist.end(), "allowed" + n), rules.allowlist.end()) << n;
      }
    }
  }
}

TEST(AdminRules, TestRulesReportsByteOffsetsAndTouchesNothingShared) {
  AdminFixture a;
  a.core->recent->set_capacity(10);
  const auto vault_before = a.core->vault->info().value().entries;
  kelp_engine::RulesFile rules = a.core->config()->rules;
  rules.regex.push_back({"ticket", "TICKET", "T-[0-9]+"});
  rules.dictionary.push_back({"Acme", "CLIENT", false});
  const std::string text = "é 😀 mail ann@example.com about T-42 for acme";
  auto r = a.admin->test_rules({text, rules});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->matches.size(), 3u);
  std::vector<std::pair<std::string, std::string>> found;
  for (const TestMatch& m : r->matches) {
    EXPECT_EQ(text.substr(m.start, m.end - m.start), m.text);
    found.emplace_back(m.source, m.text);
  }
  EXPECT_EQ(r->matches[0].start, text.find("ann@"));  // bytes, after the 2-byte é and the 4-byte emoji
  EXPECT_NE(std::find(found.begin(), found.end(), std::pair<std::string, std::string>{"built-in", "ann@example.com"}), found.end());
  EXPECT_NE(std::find(found.begin(), found.end(), std::pair<std::string, std::string>{"regex: ticket", "T-42"}), found.end());
  EXPECT_NE(std::find(found.begin(), found.end(), std::pair<std::string, std::string>{"dictionary", "acme"}), found.end());
  EXPECT_EQ(r->redacted.find("ann@"), std::string::npos);
  EXPECT_EQ(r->restored, text);
  EXPECT_EQ(a.core->vault->info().value().entries, vault_before);
  EXPECT_TRUE(a.core->recent->list().empty());

  auto empty = a.admin->test_rules({"", std::nullopt});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->matches.empty());
  EXPECT_EQ(empty->redacted, "");
  EXPECT_EQ(empty->restored, "");
}

TEST(AdminRules, TestRulesRefusals) {
  AdminFixture a;
  kelp_engine::RulesFile ner_on = a.core->config()->rules;
  ner_on.detectors.ner.enabled = true;
  auto r = a.admin->test_rules({"Ann", ner_on});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AdminError::Kind::bad_request);
  EXPECT_EQ(r.error().message(),
            "name detection is turned on but its model is not installed; download it on the Rules screen or turn "
            "name detection off");

  kelp_engine::RulesFile broken = a.core->config()->rules;
  broken.regex.push_back({"bad", "BAD", "("});
  r = a.admin->test_rules({"x", broken});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AdminError::Kind::bad_request);
  EXPECT_EQ(r.error().message().rfind("regex rule \"bad\"", 0), 0u) << r.error().message();
}

TEST(AdminStatus, EndpointsKeepTheStartPortUntilARestart) {
  AdminFixture a;
  const std::uint16_t start_port = a.core->start_settings().proxy.port;
  ASSERT_TRUE(a.admin->patch_config(bj::object{{"proxy", bj::object{{"port", 9999}}}}));
  const StatusView s = a.admin->status();
  EXPECT_EQ(s.gateway_port, start_port);
  EXPECT_TRUE(s.status.restart_required);
  const bj::object j = to_json(s);
  EXPECT_EQ(j.at("endpoints").at("anthropic").as_string(), "http://127.0.0.1:" + std::to_string(start_port) + "/anthropic");
  EXPECT_FALSE(a.admin->set_running(false).status.running);
  EXPECT_FALSE(a.core->is_running());
}

TEST(AdminStatus, DiagnosticsHideEveryCredential) {
  kelp_config::Settings s = kelp_proxy::test_support::CoreFixture::settings();
  s.network.outbound_proxy = kelp_config::OutboundProxy::custom;
  s.network.proxy_url = "http://me:s3cr3tpw@proxy.corp:3128";
  s.providers.openai.upstream = "https://key:hunter2@llm.corp/v1";
  AdminFixture a(s);
  const bj::object d = a.admin->diagnostics();
  const std::string text = kelp_text::json::write(d);
  EXPECT_EQ(text.find("s3cr3tpw"), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(d.at("settings").at("network").at("proxy_url").as_string(), "(set)");
  EXPECT_EQ(d.at("settings").at("providers").at("openai").at("upstream").as_string(), "https://(set)@llm.corp/v1");
  EXPECT_EQ(d.at("settings").at("providers").at("anthropic").at("upstream").as_string(), "https://api.anthropic.com");
  EXPECT_EQ(d.at("os").as_string(), "linux");
  std::vector<std::string> keys;
  for (const auto& m : d) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "components", "os", "arch", "settings", "locked", "rules",
                                            "status", "vault"}));
  std::vector<std::string> detectors;
  for (const auto& m : d.at("rules").at("detectors").as_object()) detectors.emplace_back(m.key());
  EXPECT_EQ(detectors, (std::vector<std::string>{"email", "phone", "card", "iban", "secret", "ip", "url", "natid"}));

  AdminFixture unset;
  EXPECT_TRUE(unset.admin->diagnostics().at("settings").at("network").at("proxy_url").is_null());
}

TEST(AdminStatus, HideCredentials) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example.com", "https://api.example.com"},
      {"https://u:p@h:1/x", "https://(set)@h:1/x"},
      {"https://u@h/p@q", "https://(set)@h/p@q"},  // an @ in the path is not user information
      {"http://h?x=a@b", "http://h?x=a@b"},
      {"no scheme@host", "no scheme@host"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hide_credentials(in), want) << in;
}

TEST(AdminStatus, ClearingTheVaultEmptiesTheRecentMatchesToo) {
  AdminFixture a;
  a.core->recent->set_capacity(5);
  auto red = a.core->engine->redact_text(kelp_engine::ScopeId::profile("default"), "mail ann@example.com");
  ASSERT_TRUE(red);
  ASSERT_FALSE(a.admin->recent_matches().empty());
  ASSERT_GT(a.admin->status().vault.entries, 0u);
  AdminService other(a.core, a.admin->options());  // the admin API's own service over the same core
  ASSERT_GT(other.status().vault.entries, 0u);
  auto status = a.core->stats.subscribe();
  ASSERT_TRUE(a.admin->vault_clear());
  EXPECT_TRUE(status.has_changed());  // the window hears of the new figures
  EXPECT_TRUE(a.admin->recent_matches().empty());
  EXPECT_EQ(a.admin->status().vault.entries, 0u);
  EXPECT_EQ(other.status().vault.entries, 0u);
  EXPECT_FALSE(a.admin->status().vault.oldest_created_at);
}

TEST(AdminActivity, AHostileProviderMatchesNothing) {
  AdminFixture a;
  for (const char* provider : {"anthropic", "openai"}) a.core->record(ActivityRecord::make(provider, "route", "redact"));
  ActivityFilter all;
  auto rows = a.admin->activity(all);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->size(), 2u);
  ActivityFilter hostile;
  hostile.provider = "x' OR 1=1 --";
  rows = a.admin->activity(hostile);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  auto csv = a.admin->activity_csv(hostile);
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->find("anthropic"), std::string::npos);
}

TEST(AdminComponents, ModelRemovalIsRefusedWhileNameDetectionIsOn) {
  AdminFixture a;
  kelp_engine::RulesFile on = a.core->config()->user_rules;
  on.detectors.ner.enabled = true;
  ASSERT_TRUE(a.admin->put_rules(on));  // no model: the core shows why, the rules still apply
  auto r = a.admin->ner_remove();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Turn name detection off before removing its model.");
  const NerView v = a.admin->ner_status();
  EXPECT_TRUE(v.enabled);
  EXPECT_FALSE(v.loaded);
  EXPECT_TRUE(v.error);
}

TEST(AdminText, Capitalise) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"the file is not a PDF", "The file is not a PDF"},
      {"éclair", "Éclair"},
      {"ßtraße", "SStraße"},
      {"1 thing", "1 thing"},
      {"ǆ", "Ǆ"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(capitalise(in), want) << in;
}

}  // namespace
}  // namespace kelp_proxy::admin
