#include "config/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "testing/temp_dir.h"

namespace kelp_config {
namespace {

using kelp_testing::TempDir;

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Paths, Overrides) {
  EnvGuard env;
  env.set("KELP_CONFIG_DIR", "/c");
  env.set("KELP_DATA_DIR", "rel/d");
  env.set("KELP_POLICY_FILE", "/p.yaml");
  const Paths p = Paths::from_env();
  EXPECT_EQ(p.config_dir, "/c");
  EXPECT_EQ(p.data_dir, "rel/d");
  EXPECT_EQ(p.policy_file, "/p.yaml");
  EXPECT_EQ(p.settings_file(), "/c/config.yaml");
  EXPECT_EQ(p.rules_file(), "/c/rules.yaml");
}

TEST(Paths, XdgDefaultsAndEmptyCountsAsUnset) {
  EnvGuard env;
  env.set("KELP_CONFIG_DIR", "");
  env.set("KELP_DATA_DIR", nullptr);
  env.set("KELP_POLICY_FILE", "");
  env.set("HOME", "/home/u");
  env.set("XDG_CONFIG_HOME", nullptr);
  env.set("XDG_DATA_HOME", "/xdg/data");
  Paths p = Paths::from_env();
  EXPECT_EQ(p.config_dir, "/home/u/.config/kelp");
  EXPECT_EQ(p.data_dir, "/xdg/data/kelp");
  EXPECT_EQ(p.policy_file, "/etc/kelp/policy.yaml");
  env.set("XDG_CONFIG_HOME", "/xdg/conf");
  env.set("XDG_DATA_HOME", "relative");  // not absolute: ignored
  p = Paths::from_env();
  EXPECT_EQ(p.config_dir, "/xdg/conf/kelp");
  EXPECT_EQ(p.data_dir, "/home/u/.local/share/kelp");
  EXPECT_EQ(env_var("CONFIG_DIR"), std::nullopt);
}

TEST(ReadText, AbsentBlankAndErrors) {
  TempDir dir;
  EXPECT_EQ(*read_text(dir / "missing.yaml"), std::nullopt);
  kelp_testing::write_file(dir / "blank.yaml", " \n\t\r\n\u00a0");
  EXPECT_EQ(*read_text(dir / "blank.yaml"), std::nullopt);
  kelp_testing::write_file(dir / "text.yaml", "\n a: 1 \n");
  EXPECT_EQ(*read_text(dir / "text.yaml"), std::optional<std::string>("\n a: 1 \n"));

  kelp_testing::write_file(dir / "bad.yaml", "a: \xff\n");
  auto bad = read_text(dir / "bad.yaml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().which(), ConfigError::Case::read);
  EXPECT_EQ(bad.error().message(), (dir / "bad.yaml").string() + ": stream did not contain valid UTF-8");

  auto folder = read_text(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().which(), ConfigError::Case::read);
  EXPECT_TRUE(folder.error().message().starts_with(dir.path().string() + ": "));
}

TEST(SaveFile, PrivateModeCreatesFolderAndReplacesLeftover) {
  TempDir dir;
  const auto target = dir / "a" / "b" / "config.yaml";
  ASSERT_TRUE(save_file(target, "one: 1\n"));
  EXPECT_EQ(kelp_testing::read_file(target), "one: 1\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A leftover temporary file from a failed save, even a readable one, is overwritten and goes.
  auto temp = target;
  temp += ".tmp";
  kelp_testing::write_file(temp, "stale stale stale stale");
  ::chmod(temp.c_str(), 0644);
  ASSERT_TRUE(save_file(target, "two: 2\n"));
  EXPECT_EQ(kelp_testing::read_file(target), "two: 2\n");
  EXPECT_FALSE(std::filesystem::exists(temp));
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SaveFile, FailureNamesTargetAndKeepsOldFile) {
  TempDir dir;
  const auto target = dir / "config.yaml";
  ASSERT_TRUE(save_file(target, "old\n"));
  // The temporary name is taken by a folder: the write fails, the old file stays.
  auto temp = target;
  temp += ".tmp";
  std::filesystem::create_directory(temp);
  auto r = save_file(target, "new\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().which(), ConfigError::Case::write);
  EXPECT_TRUE(r.error().message().starts_with("writing " + target.string() + ": "));
  EXPECT_EQ(kelp_testing::read_file(target), "old\n");
}

TEST(SaveFile, NeverWritesThroughALinkAtTheTemporaryName) {
  TempDir dir;
  const auto target = dir / "config.yaml";
  const auto elsewhere = dir / "elsewhere";
  kelp_testing::write_file(elsewhere, "untouched");
  auto temp = target;
  temp += ".tmp";
  std::filesystem::create_symlink(elsewhere, temp);
  auto r = save_file(target, "proxy_url: http://user:secret@proxy\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("writing " + target.string() + ": "));
  EXPECT_EQ(kelp_testing::read_file(elsewhere), "untouched");
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(ConfigErrorText, Forms) {
  EXPECT_EQ(ConfigError::parse("(rules)", "bad").message(), "(rules): bad");
  EXPECT_EQ(ConfigError::policy_lock("a\"b", "m").message(), "policy lock \"a\\\"b\": m");
  const ConfigError rules = ConfigError::rules(kelp_engine::RulesError::version(2));
  EXPECT_EQ(rules.message(), "rules: unsupported rules file version 2");
  ASSERT_TRUE(rules.rules_error());
  EXPECT_EQ(rules.rules_error()->which(), kelp_engine::RulesError::Case::version);
  EXPECT_EQ(ConfigError::invalid("m").message(), "m");
  EXPECT_EQ(ConfigError::locked("behavior.mode").message(), "behavior.mode is locked by the managed policy");
  EXPECT_EQ(ConfigError::read("/x", std::make_error_code(std::errc::no_such_file_or_directory),
                              "extra rules file not found")
                .message(),
            "/x: extra rules file not found");
}

}  // namespace
}  // namespace kelp_config
