#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/processes.h"
#include "testing/temp_dir.h"

namespace kelp_config {
namespace {

using kelp_testing::TempDir;
using kelp_testing::write_file;

class LoadTest : public ::testing::Test {
 protected:
  TempDir dir_;
  Paths paths{dir_ / "conf", dir_ / "data", dir_ / "policy.yaml"};
  void SetUp() override { std::filesystem::create_directories(paths.config_dir); }
  void settings(std::string_view text) { write_file(paths.settings_file(), text); }
  void rules(std::string_view text) { write_file(paths.rules_file(), text); }
  void policy(std::string_view text) { write_file(paths.policy_file, text); }
  std::filesystem::path extra() const { return dir_ / "extra.yaml"; }
  std::string error() {
    auto c = load(paths);
    EXPECT_FALSE(c);
    return c ? std::string() : c.error().message();
  }
};

TEST_F(LoadTest, NothingPresentGivesDefaults) {
  auto c = load(paths);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->settings, Settings{});
  EXPECT_EQ(c->user_rules, default_rules());
  EXPECT_EQ(c->rules, default_rules());
  EXPECT_EQ(c->rules.allowlist.size(), 7u);
  EXPECT_FALSE(c->policy);
  EXPECT_TRUE(c->locked.empty());
  EXPECT_FALSE(c->is_locked("behavior.mode"));
  EXPECT_EQ(c->engine_options().placeholder_format, "[{TYPE}_{N}]");
}

TEST_F(LoadTest, BlankAndCommentFilesGiveDefaults) {
  settings(" \n\n  ");
  rules("\n");
  policy("   ");
  auto c = load(paths);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->settings, Settings{});
  EXPECT_FALSE(c->policy);
  settings("# only comments\n");
  policy("{}\n");
  c = load(paths);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->settings, Settings{});
  ASSERT_TRUE(c->policy);
  EXPECT_EQ(*c->policy, Policy{});
}

TEST_F(LoadTest, FileRefusalsCarryThePath) {
  const std::string conf = paths.settings_file().string();
  struct Case {
    const char* settings;
    std::string message;
  };
  const Case cases[] = {
      {"proxy: {}\n---\nweb: {}\n",
       conf + ": deserializing from YAML containing more than one document is not supported"},
      {"proxy: {port: 1}\nproxy: {port: 2}\n", conf + ": duplicate field `proxy`"},
      {"web: {claude_ai: 1}\n", conf + ": web.claude_ai: invalid type: integer `1`, expected a boolean at line 1 column 18"},
      {"proxy: [\n", ""},  // a syntax error: the parser's own text, under the path
      {"version: 2\n", "unsupported config version 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    settings(c.settings);
    const std::string got = error();
    if (c.message.empty())
      EXPECT_TRUE(got.starts_with(conf + ": ")) << got;
    else
      EXPECT_EQ(got, c.message);
  }
  settings("");
  rules("regex: [{name: r, type: T, pattern: '(' }]\n");
  EXPECT_TRUE(error().starts_with("rules: regex rule \"r\": ")) << error();
  rules("version: 2\n");
  EXPECT_EQ(error(), "rules: unsupported rules file version 2");
  rules("");
  settings("behavior: {placeholder_format: 'no fields'}\n");
  EXPECT_TRUE(error().starts_with("rules: placeholder format: ")) << error();
  settings("");
  policy("locks: {}\n");
  EXPECT_EQ(error(), paths.policy_file.string() + ": unknown field `locks`, expected one of `version`, `lock`, `extra_rules`");
}

// Whatever sits at a configuration file's place, loading neither blocks nor reads without end:
// only a regular file within the size limit is read, and the refusal names the file.
TEST_F(LoadTest, OnlyRegularFilesWithinTheLimitAreRead) {
  const std::filesystem::path places[] = {paths.settings_file(), paths.rules_file(), paths.policy_file, extra()};
  struct Kind {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    std::string message;
  };
  const Kind kinds[] = {
      {"named pipe", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"link to /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); }, "not a regular file"},
      {"past the limit",
       [](const auto& p) {
         write_file(p, "version: 1\n");
         ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(kMaxFileBytes) + 1), 0);
       },
       "larger than the limit of 33554432 bytes"},
  };
  for (const auto& place : places) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(place.string() + ", " + kind.what);
      for (const auto& p : places) std::filesystem::remove(p);
      if (place == extra()) policy("extra_rules: " + extra().string() + "\n");
      kind.make(place);
      kelp::expected<Config, ConfigError> c = kelp::unexpected(ConfigError::invalid("not run"));
      ASSERT_TRUE(kelp_testing::returns_in_time([&] { c = load(paths); }, {place}));
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().message(), place.string() + ": " + kind.message);
    }
  }
  // At the limit a file is still read.
  for (const auto& p : places) std::filesystem::remove(p);
  write_file(paths.rules_file(), "dictionary: [{term: Acme, type: CLIENT}]\n");
  ASSERT_EQ(::truncate(paths.rules_file().c_str(), static_cast<off_t>(kMaxFileBytes)), 0);
  EXPECT_NE(error().find("rules.yaml: "), std::string::npos);  // read, then refused by the parser
}

// A refusal quotes what it found bounded and with control characters escaped: a file can neither
// flood a log line nor forge or colour one.
TEST_F(LoadTest, RefusalsQuoteInputBoundedAndEscaped) {
  settings("proxy: {" + std::string(10u << 20, 'k') + ": 1}\n");
  std::string got = error();
  EXPECT_LT(got.size(), 1000u);
  EXPECT_NE(got.find("unknown field `" + std::string(100, 'k') + "…`"), std::string::npos) << got.substr(0, 300);

  settings("proxy: {\"\\e[31mred\\nproxy: fake line\": 1}\n");
  got = error();
  EXPECT_EQ(got.find('\x1b'), std::string::npos) << got;
  EXPECT_EQ(got.find('\n'), std::string::npos) << got;
  EXPECT_NE(got.find("unknown field `\\u{1b}[31mred\\nproxy: fake line`"), std::string::npos) << got;
}

// An unsigned setting takes a "+" before its digits but no "-", not even on zero.
TEST_F(LoadTest, UnsignedSettingsRefuseAMinusSign) {
  settings("proxy: {port: -0}\n");
  EXPECT_EQ(error(), paths.settings_file().string() +
                         ": proxy.port: invalid type: integer `-0`, expected u16 at line 1 column 15");
  settings("proxy: {port: +8080}\n");
  auto c = load(paths);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->settings.proxy.port, 8080);
}

TEST_F(LoadTest, ExtraRules) {
  policy("extra_rules: " + extra().string() + "\n");
  EXPECT_EQ(error(), extra().string() + ": extra rules file not found");
  write_file(extra(), "\n\n");
  EXPECT_EQ(error(), extra().string() + ": extra rules file not found");
  write_file(extra(), "dictionary: [{term: Acme, type: CLIENT}]\n");
  rules("dictionary: [{term: Mine, type: CLIENT}]\nallowlist: [Kelp]\n");
  auto c = load(paths);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->rules.dictionary.size(), 2u);
  EXPECT_EQ(c->rules.dictionary[0].term, "Mine");
  EXPECT_EQ(c->rules.dictionary[1].term, "Acme");
  // The extra file names no allowlist, so it brings the seven built-in entries.
  EXPECT_EQ(c->rules.allowlist.size(), 8u);
  EXPECT_EQ(c->user_rules.dictionary.size(), 1u);
  write_file(extra(), "dictionary: [{term: Acme}]\n");
  EXPECT_TRUE(error().starts_with(extra().string() + ": dictionary[0]: missing field `type`")) << error();
}

TEST_F(LoadTest, LocksForceValues) {
  policy(
      "lock:\n"
      "  documents: false\n"
      "  providers.openai: 'off'\n"
      "  rules.detectors.url: 'on'\n"
      "  behavior: {mode: audit, fail_closed: false}\n"
      "  behavior.mode: redact\n"
      "  network.proxy_url: http://proxy:3128\n");
  settings("documents: {max_mb: 50}\nbehavior: {fuzzy_restore: true}\n");
  auto c = load(paths);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE(c->settings.documents.enabled);
  EXPECT_EQ(c->settings.documents.max_mb, 50u);
  EXPECT_FALSE(c->settings.providers.openai.enabled);
  EXPECT_EQ(c->settings.providers.openai.upstream, kOpenAiUpstream);
  EXPECT_TRUE(c->rules.detectors.url.enabled);
  EXPECT_FALSE(c->user_rules.detectors.url.enabled);
  // The whole section is forced first, then the deeper key: its value stays. Fields the section
  // value leaves out take their defaults when the section reads back.
  EXPECT_EQ(c->settings.behavior.mode, Mode::redact);
  EXPECT_FALSE(c->settings.behavior.fail_closed);
  EXPECT_FALSE(c->settings.behavior.fuzzy_restore);
  EXPECT_EQ(c->settings.network.proxy_url, "http://proxy:3128");
  EXPECT_EQ(c->locked.size(), 6u);
  EXPECT_TRUE(c->locked.contains("rules.detectors.url"));
}

TEST_F(LoadTest, LockRefusals) {
  struct Case {
    const char* policy;
    std::string message;
  };
  const Case cases[] = {
      {"lock: {behavior: false}\n",
       "policy lock \"(settings)\": invalid type: boolean `false`, expected struct Behavior"},
      {"lock: {proxy.port: x}\n", "policy lock \"(settings)\": invalid type: string \"x\", expected u16"},
      {"lock: {behavior.mode.x: 1}\n", "policy lock \"behavior.mode.x\": behavior.mode is not a section"},
      {"lock: {behavior.loudness: 1}\n", "policy lock \"behavior.loudness\": no such setting"},
      {"lock: {a: 1, behavior.loudness: 1}\n", "policy lock \"a\": no such setting"},
      {"lock: {rules.dictionary: 5}\n", "policy lock \"(rules)\": invalid type: integer `5`, expected a sequence"},
      {"lock: {proxy.listen: 0.0.0.0}\n",
       "proxy.listen is 0.0.0.0, which other machines can reach; set proxy.allow_non_loopback to allow it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    policy(c.policy);
    EXPECT_EQ(error(), c.message);
  }
}

TEST(ConfigLocks, IsLocked) {
  Config c;
  c.locked = {"documents"};
  EXPECT_TRUE(c.is_locked("documents"));
  EXPECT_TRUE(c.is_locked("documents.types.pdf"));
  EXPECT_FALSE(c.is_locked("documents2"));
  EXPECT_FALSE(c.is_locked("docs"));
  c.locked = {"behavior.mode"};
  EXPECT_TRUE(c.is_locked("behavior"));
  EXPECT_TRUE(c.is_locked("behavior.mode"));
  EXPECT_FALSE(c.is_locked("behavior.fail_closed"));
  EXPECT_FALSE(c.is_locked(""));
}

TEST(ConfigBuild, ValidationAndNoPolicy) {
  Settings s;
  s.proxy.port = s.admin.port;
  auto c = build(s, default_rules(), std::nullopt);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().which(), ConfigError::Case::invalid);
  EXPECT_EQ(c.error().message(), "proxy.port and admin.port must be set and different");
  // A plain-http upstream whose real host is elsewhere is refused.
  s = Settings{};
  s.providers.openai.upstream = "http://localhost:x@remote.example/";
  c = build(s, default_rules(), std::nullopt);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "providers.openai.upstream must be an https:// URL (plain http is only allowed for localhost)");
  s.providers.openai.upstream = "http://localhost:8080/v1";
  EXPECT_TRUE(build(s, default_rules(), std::nullopt));
}

}  // namespace
}  // namespace kelp_config
