#include "app/first_run.h"

#include <gtest/gtest.h>

#include <fstream>

#include "config/config.h"
#include "testing/fake_keychain.h"
#include "testing/temp_dir.h"

namespace kelp_app {
namespace {

using Kind = kelp_platform::KeychainError::Kind;

struct Fixture {
  kelp_testing::TempDir dir;
  kelp_config::Paths paths{dir / "config", dir / "data", dir / "policy.yaml"};
  kelp_testing::FakeKeychain keychain;
};

TEST(FirstRun, WithoutAKeychainServiceTheKeyGoesToAFileAndThatIsSaid) {
  Fixture f;
  f.keychain.fail = kelp_platform::KeychainError{Kind::unavailable, "no session bus"};
  auto said = prepare_first_run(f.paths, f.keychain);
  ASSERT_TRUE(said) << said.error();
  ASSERT_TRUE(*said);
  const std::string key = (f.paths.data_dir / "vault.key").string();
  EXPECT_NE((*said)->find("no session bus"), std::string::npos) << **said;
  EXPECT_NE((*said)->find("Written: " + f.paths.settings_file().string()), std::string::npos) << **said;
  EXPECT_NE((*said)->find("The key: " + key), std::string::npos) << **said;
  EXPECT_NE((*said)->find("service Kelp account vault-master-key < " + key), std::string::npos) << **said;

  auto config = kelp_config::load(f.paths);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->settings.vault.key_storage, kelp_config::KeyStorage::file);
  // Said once: the next start finds the file and leaves it alone.
  auto again = prepare_first_run(f.paths, f.keychain);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST(FirstRun, NothingIsWrittenWhenTheKeychainAnswersOrAConfigurationExists) {
  struct Case {
    const char* name;
    std::optional<Kind> keychain;  // none: it answers
    bool config_exists;
  };
  for (const Case& c : {Case{"keychain answers, no item yet", std::nullopt, false},
                        Case{"keychain locked or refusing", Kind::failed, false},
                        Case{"configuration already there", Kind::unavailable, true}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.keychain) f.keychain.fail = kelp_platform::KeychainError{*c.keychain, "why"};
    if (c.config_exists) {
      std::filesystem::create_directories(f.paths.config_dir);
      std::ofstream(f.paths.settings_file()) << "proxy:\n  port: 9000\n";
    }
    auto said = prepare_first_run(f.paths, f.keychain);
    ASSERT_TRUE(said) << said.error();
    EXPECT_FALSE(*said);
    EXPECT_EQ(std::filesystem::exists(f.paths.settings_file()), c.config_exists);
    EXPECT_EQ(f.keychain.stores, 0);
  }
}

TEST(FirstRun, AConfigurationFolderThatCannotBeMadeIsAnError) {
  Fixture f;
  f.keychain.fail = kelp_platform::KeychainError{Kind::unavailable, "no session bus"};
  std::ofstream(f.dir / "config") << "a file where the folder should be";
  auto said = prepare_first_run(f.paths, f.keychain);
  ASSERT_FALSE(said);
  EXPECT_NE(said.error().find(f.paths.config_dir.string() + ": "), std::string::npos) << said.error();
}

}  // namespace
}  // namespace kelp_app
