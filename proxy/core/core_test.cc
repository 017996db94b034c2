#include "proxy/core/core.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "ner/install.h"
#include "testing/scoped_env.h"
#include "ner/test_models.h"
#include "proxy/core/core_test_fixture.h"
#include "testing/capture_log.h"
#include "testing/fake_keychain.h"
#include "vault/open.h"

namespace kelp_proxy {
namespace {

using kelp_config::Settings;
using kelp_testing::CaptureLog;
using kelp_testing::read_file;
using kelp_testing::write_file;
using test_support::config_of;
using test_support::CoreFixture;
namespace fs = std::filesystem;

std::string sql_text(const fs::path& db_path, const char* sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return out;
}

using kelp_testing::mode_of;

TEST(Core, StartsWithAKeyFileAndRecordsExchangesIntoTheActivityDatabase) {
  CoreFixture f;
  CaptureLog log;
  auto core = f.start();
  ASSERT_TRUE(core);
  EXPECT_TRUE(fs::exists(f.paths.data_dir / "vault.key"));
  EXPECT_TRUE(fs::exists(f.paths.data_dir / "kelp-vault.db"));

  const char* providers[] = {"anthropic", "openai"};
  for (int i = 0; i < 1000; ++i) {
    ActivityRecord r = ActivityRecord::make(providers[i % 2], i % 2 ? "openai_chat" : "anthropic_messages", "redact",
                                            f.now + i);
    r.redacted = {{"EMAIL", 1}};
    r.outcome = i % 10 == 0 ? Outcome::blocked : Outcome::sent;
    r.added_ms = i % 7;
    r.model = "=model";
    core->record(std::move(r));
  }
  EXPECT_EQ(log.count("info request provider="), 1000u);

  const fs::path db = f.paths.data_dir / "activity.db";
  EXPECT_EQ(mode_of(db), 0600u);
  ActivityFilter all;
  all.limit = 10'000;
  auto listed = core->activity.list(all);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1000u);
  EXPECT_EQ(listed->front().at_ms, f.now + 999);
  EXPECT_EQ(listed->back().at_ms, f.now);
  EXPECT_TRUE(std::is_sorted(listed->begin(), listed->end(),
                             [](const ActivityRecord& a, const ActivityRecord& b) { return a.at_ms > b.at_ms; }));
  EXPECT_EQ(sql_text(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(sql_text(db, "SELECT count(*) FROM requests"), "1000");  // on disk, as another reader sees it

  ActivityFilter blocked_openai;
  blocked_openai.provider = "openai";
  blocked_openai.outcome = Outcome::blocked;
  EXPECT_EQ(core->activity.list(blocked_openai).value().size(), 0u);  // blocked ones are the even, Anthropic ones
  ActivityFilter blocked;
  blocked.outcome = Outcome::blocked;
  blocked.since_ms = f.now + 500;
  auto some = core->activity.list(blocked).value();
  ASSERT_EQ(some.size(), 50u);
  EXPECT_EQ(some.front().at_ms, f.now + 990);

  auto csv = core->activity.csv(all);
  ASSERT_TRUE(csv);
  EXPECT_EQ(std::count(csv->begin(), csv->end(), '\n'), 1001);
  EXPECT_NE(csv->find("\n" + std::to_string(f.now + 999) + ",openai,openai_chat,'=model,redact,EMAIL=1,0,0,0,0,sent,"
                      "5.00,,,0,0,api\n"),
            std::string::npos);

  const StatusSnapshot s = core->stats.snapshot();
  EXPECT_EQ(s.requests_today, 1000u);
  EXPECT_EQ(s.blocked_today, 100u);
  EXPECT_EQ(s.redacted_today, 900u);
}

TEST(Core, AfterStartItRunsAndTheStatusShowsTheMode) {
  CoreFixture f;
  Settings s = CoreFixture::settings();
  s.behavior.mode = kelp_config::Mode::audit;
  auto core = f.start(s);
  ASSERT_TRUE(core);
  EXPECT_TRUE(core->is_running());
  EXPECT_TRUE(core->stats.snapshot().running);
  EXPECT_EQ(core->stats.snapshot().mode, "audit");
  EXPECT_EQ(core->start_settings(), s);
  EXPECT_TRUE(core->clients());
  EXPECT_FALSE(core->docs);
  const auto version = core->stats.version();
  core->set_running(false);
  EXPECT_FALSE(core->is_running());
  EXPECT_FALSE(core->stats.snapshot().running);
  EXPECT_EQ(core->stats.version(), version + 1);
}

TEST(Core, RamOnlyTouchesNoFile) {
  CoreFixture f;
  fs::create_directories(f.paths.data_dir);
  write_file(f.paths.data_dir / "vault.db", "an earlier version's vault");
  Settings s = CoreFixture::settings();
  s.vault.ram_only = true;
  s.vault.key_storage = kelp_config::KeyStorage::keychain;
  auto keychain = std::make_shared<kelp_testing::FakeKeychain>();
  keychain->fail = kelp_platform::KeychainError{kelp_platform::KeychainError::Kind::failed, "must not be asked"};
  CoreOptions o = f.options();
  o.keychain = keychain;
  auto core = f.start(s, std::move(o));
  ASSERT_TRUE(core);
  core->record(ActivityRecord::make("anthropic", "anthropic_messages", "redact", f.now));
  EXPECT_EQ(core->activity.list({}).value().size(), 1u);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(f.paths.data_dir)) files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"vault.db"});
  EXPECT_EQ(read_file(f.paths.data_dir / "vault.db"), "an earlier version's vault");
  EXPECT_FALSE(core->vault->info().value().persistent);
}

// Folders of Kelp's that others could enter (made by an older version, or by a tool with a looser
// umask) are the owner's alone after a start.
TEST(Core, OpenFoldersAreMadePrivateAtStart) {
  CoreFixture f;
  const fs::path folders[] = {f.paths.config_dir, f.paths.data_dir, f.paths.data_dir / "interception",
                              f.paths.data_dir / "captures"};
  for (const fs::path& folder : folders) {
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  }
  auto core = f.start();
  ASSERT_TRUE(core);
  for (const fs::path& folder : folders) EXPECT_EQ(mode_of(folder), 0700u) << folder;
}

TEST(Core, AnEarlierVersionsVaultIsDeletedAtStart) {
  CoreFixture f;
  fs::create_directories(f.paths.data_dir);
  write_file(f.paths.data_dir / "vault.db", "old");
  write_file(f.paths.data_dir / "vault.db-wal", "old");
  CaptureLog log;
  auto core = f.start();
  ASSERT_TRUE(core);
  EXPECT_FALSE(fs::exists(f.paths.data_dir / "vault.db"));
  EXPECT_FALSE(fs::exists(f.paths.data_dir / "vault.db-wal"));
  EXPECT_EQ(log.count("deleted the vault file from an earlier version; placeholders start fresh"), 1u);
  EXPECT_TRUE(core->vault->info().value().persistent);
}

TEST(Core, AKeyFailureStopsTheStartAndKeepsTheOldVaultFile) {
  struct Case {
    const char* name;
    std::function<void(CoreFixture&, Settings&, CoreOptions&)> arrange;
    const char* message;
  };
  const Case cases[] = {
      {"keychain refused",
       [](CoreFixture&, Settings& s, CoreOptions& o) {
         s.vault.key_storage = kelp_config::KeyStorage::keychain;
         auto k = std::make_shared<kelp_testing::FakeKeychain>();
         k->fail = kelp_platform::KeychainError{kelp_platform::KeychainError::Kind::failed, "the keyring is locked"};
         o.keychain = k;
       },
       "vault: keychain: the keyring is locked"},
      {"unreadable key file",
       [](CoreFixture& f, Settings& s, CoreOptions&) {
         s.vault.key_file = f.dir / "keydir";
         fs::create_directories(f.dir / "keydir");
       },
       "vault: key file "},
      {"key file of the wrong size",
       [](CoreFixture& f, Settings&, CoreOptions&) { write_file(f.paths.data_dir / "vault.key", "short"); },
       "vault: key file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreFixture f;
    fs::create_directories(f.paths.data_dir);
    write_file(f.paths.data_dir / "vault.db", "old");
    Settings s = CoreFixture::settings();
    CoreOptions o = f.options();
    c.arrange(f, s, o);
    auto core = Core::start(f.paths, config_of(s), std::move(o));
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error().kind(), StartError::Kind::vault);
    EXPECT_EQ(core.error().message().rfind(c.message, 0), 0u) << core.error().message();
    EXPECT_EQ(read_file(f.paths.data_dir / "vault.db"), "old");
    EXPECT_FALSE(fs::exists(f.paths.data_dir / "activity.db"));
  }
}

TEST(Core, ACorruptActivityDatabaseStopsTheStartAndStaysAsItWas) {
  CoreFixture f;
  fs::create_directories(f.paths.data_dir);
  const std::string garbage(8192, '\x5a');
  write_file(f.paths.data_dir / "activity.db", garbage);
  auto core = Core::start(f.paths, config_of(CoreFixture::settings()), f.options());
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().kind(), StartError::Kind::activity_log);
  EXPECT_EQ(core.error().message(), "activity log: file is not a database");
  EXPECT_EQ(std::get<DbError>(core.error().cause()).code, SQLITE_NOTADB);
  EXPECT_EQ(read_file(f.paths.data_dir / "activity.db"), garbage);
}

TEST(Core, ConfigurationsThatCannotRunStopTheStartAndReleaseWhatWasOpened) {
  CoreFixture f;
  kelp_engine::RulesFile bad = kelp_config::default_rules();
  bad.regex.push_back({"broken", "SECRET", "(unclosed"});
  auto vault = kelp_vault::RamVault::make();
  std::weak_ptr<kelp_vault::ManagedVault> watch = vault;
  auto core = Core::with_parts(f.paths, config_of(CoreFixture::settings(), bad), std::move(vault),
                               ActivityLog::open(std::nullopt).value(), f.options());
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().kind(), StartError::Kind::config);
  const ApplyError& e = std::get<ApplyError>(core.error().cause());
  ASSERT_TRUE(e.rules_error());
  EXPECT_EQ(e.rules_error()->which(), kelp_engine::RulesError::Case::regex);
  EXPECT_EQ(core.error().message(), "configuration: " + e.rules_error()->message());
  EXPECT_TRUE(watch.expired());

  auto refused = Core::start(f.paths, config_of(f.unbuildable_clients()), f.options());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "configuration: " + f.unbuildable_clients_error());
  EXPECT_EQ(std::get<ApplyError>(refused.error().cause()).kind(), ApplyError::Kind::clients);
  // The activity log of the failed start let its file go: another start opens it at once.
  EXPECT_TRUE(f.start());
}

TEST(Core, RecentMatchesCapacityFollowsTheSettings) {
  struct Case {
    bool show;
    std::uint32_t count;
    std::size_t capacity;
  };
  for (const Case c : {Case{false, 25, 0}, Case{true, 25, 25}, Case{true, 1, 1}}) {
    CoreFixture f;
    Settings s = CoreFixture::settings();
    s.app.show_recent_values = c.show;
    s.app.recent_values_count = c.count;
    auto core = f.start(s);
    ASSERT_TRUE(core);
    EXPECT_EQ(core->recent->capacity(), c.capacity);
  }
}

TEST(Core, TheEngineRecordsMatchesIntoTheRecentList) {
  CoreFixture f;
  Settings s = CoreFixture::settings();
  s.app.show_recent_values = true;
  auto core = f.start(s);
  ASSERT_TRUE(core);
  auto redacted = core->engine->redact_text(kelp_engine::ScopeId::profile("default"), "mail ada@example.com now");
  ASSERT_TRUE(redacted);
  auto recent = core->recent->list();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].value, "ada@example.com");
  EXPECT_EQ(recent[0].placeholder, "[EMAIL_1]");
  EXPECT_EQ(recent[0].at_ms, f.now);
}

TEST(Core, NameDetectionOnWithoutAModelIsShownAtStart) {
  CoreFixture f;
  kelp_engine::RulesFile rules = kelp_config::default_rules();
  rules.detectors.ner.enabled = true;
  CaptureLog log;
  auto core = Core::start(f.paths, config_of(CoreFixture::settings(), rules), f.options());
  ASSERT_TRUE(core) << core.error().message();
  EXPECT_EQ((*core)->stats.snapshot().ner_error, "Name detection is on, but its model is not installed.");
  EXPECT_EQ(log.count("warning name detection is on but unavailable; requests will be refused "
                      "error=\"its model is not installed\""),
            1u);
  // The engine refuses while the switch is on and no model is there.
  auto redacted = (*core)->engine->redact_text(kelp_engine::ScopeId::profile("default"), "Ada Lovelace");
  ASSERT_FALSE(redacted);
  EXPECT_EQ(redacted.error().type(), kelp_engine::Error::Type::no_model);
}

TEST(Core, NameDetectionWithTheModelInPlaceRedactsNames) {
  CoreFixture f;
  const auto model_dir = f.paths.data_dir / "ner" / std::string(kelp_ner::install::model().name);
  std::filesystem::create_directories(model_dir);
  std::filesystem::copy(kelp_ner::testing::model_dir("good"), model_dir, std::filesystem::copy_options::recursive);
  kelp_testing::ScopedEnv env("ORT_DYLIB_PATH", kelp_ner::testing::ort_library());
  kelp_engine::RulesFile rules = kelp_config::default_rules();
  rules.detectors.ner.enabled = true;
  auto core = Core::start(f.paths, config_of(CoreFixture::settings(), rules), f.options());
  ASSERT_TRUE(core) << core.error().message();
  EXPECT_FALSE((*core)->stats.snapshot().ner_error);
  const auto scope = kelp_engine::ScopeId::profile("default");
  auto redacted = (*core)->engine->redact_text(scope, "Ann met Bob Smith in Paris.");
  ASSERT_TRUE(redacted) << redacted.error().message();
  EXPECT_EQ(redacted->text, "[PERSON_1] met [PERSON_2] in [LOCATION_1].");
  EXPECT_EQ((*core)->engine->restore_text(scope, redacted->text).text, "Ann met Bob Smith in Paris.");
}

}  // namespace
}  // namespace kelp_proxy
