#include "config/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <thread>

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

// Names in a folder other than `keep`.
std::vector<std::string> others_in(const std::filesystem::path& dir, const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename() != keep) names.push_back(e.path().filename().string());
  return names;
}

TEST(SaveFile, PrivateFoldersAndFileWhateverTheUmask) {
  TempDir dir;
  const auto target = dir / "a" / "b" / "config.yaml";
  const mode_t old = ::umask(0);
  auto saved = save_file(target, "one: 1\n");
  ::umask(old);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(kelp_testing::read_file(target), "one: 1\n");
  struct stat st {};
  for (const auto& p : {dir / "a", dir / "a" / "b", target}) {
    SCOPED_TRACE(p.string());
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, p == target ? 0600u : 0700u);
  }
  ASSERT_TRUE(save_file(target, "two: 2\n"));
  EXPECT_EQ(kelp_testing::read_file(target), "two: 2\n");
  EXPECT_TRUE(others_in(target.parent_path(), "config.yaml").empty()) << "no temporary file stays behind";
}

TEST(SaveFile, FailureNamesTargetAndKeepsOldFile) {
  TempDir dir;
  const auto target = dir / "config.yaml";
  ASSERT_TRUE(save_file(target, "old\n"));
  // The folder is in the way of the file: the write fails, the old file stays.
  const auto blocked = dir / "blocked.yaml";
  std::filesystem::create_directories(blocked / "inside");
  auto r = save_file(blocked, "new\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().which(), ConfigError::Case::write);
  EXPECT_TRUE(r.error().message().starts_with("writing " + blocked.string() + ": ")) << r.error().message();
  EXPECT_EQ(kelp_testing::read_file(target), "old\n");
  EXPECT_EQ(others_in(dir.path(), "config.yaml"), std::vector<std::string>{"blocked.yaml"});
}

TEST(SaveFile, NeverWritesThroughALinkBesideIt) {
  TempDir dir;
  const auto target = dir / "config.yaml";
  const auto elsewhere = dir / "elsewhere";
  kelp_testing::write_file(elsewhere, "untouched");
  // A link where an earlier version put its temporary file: the save goes around it.
  auto temp = target;
  temp += ".tmp";
  std::filesystem::create_symlink(elsewhere, temp);
  ASSERT_TRUE(save_file(target, "proxy_url: http://user:secret@proxy\n"));
  EXPECT_EQ(kelp_testing::read_file(elsewhere), "untouched");
  EXPECT_EQ(kelp_testing::read_file(target), "proxy_url: http://user:secret@proxy\n");
}

// Two saves at once (two processes, or two threads past the save lock) each write a temporary
// file of their own: neither renames the other's half-written file into place, so a reader only
// ever sees one whole text, and both saves succeed.
TEST(SaveFile, TwoSavesAtOnceNeverShowAPartFile) {
  TempDir dir;
  const auto target = dir / "config.yaml";
  const std::string texts[] = {"a: " + std::string(256 << 10, 'a') + "\n", "b: " + std::string(256 << 10, 'b') + "\n"};
  ASSERT_TRUE(save_file(target, texts[0]));
  std::atomic<bool> done{false};
  std::atomic<int> failed{0}, torn{0};
  std::thread reader([&] {
    while (!done) {
      const std::string seen = kelp_testing::read_file(target);
      if (seen != texts[0] && seen != texts[1]) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (const std::string& text : texts) {
    writers.emplace_back([&] {
      for (int i = 0; i < 40; ++i)
        if (!save_file(target, text)) ++failed;
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(others_in(dir.path(), "config.yaml").empty());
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
