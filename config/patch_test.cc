#include "config/patch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "config/settings_json.h"
#include "config/json_testing.h"
#include "text/json.h"
#include "testing/temp_dir.h"

namespace kelp_config {
namespace {

using kelp_testing::TempDir;

using test_support::J;

Config with_policy(std::string_view lock_json, RulesFile user = default_rules()) {
  Policy p;
  const boost::json::value locks = J(lock_json);
  for (const auto& kv : locks.as_object()) p.lock[std::string(kv.key())] = kv.value();
  auto c = build(Settings{}, std::move(user), p);
  EXPECT_TRUE(c) << c.error().message();
  return *c;
}

TEST(PatchSettings, Accepted) {
  const Config plain = *build(Settings{}, default_rules(), std::nullopt);
  struct Case {
    const char* patch;
    void (*check)(const Settings&);
  };
  const Case cases[] = {
      {"{}", [](const Settings& s) { EXPECT_EQ(s, Settings{}); }},
      {R"({"proxy":{"port":9000}})", [](const Settings& s) { EXPECT_EQ(s.proxy.port, 9000); }},
      {R"({"network":{"proxy_url":"http://p"}})", [](const Settings& s) { EXPECT_EQ(s.network.proxy_url, "http://p"); }},
      {R"({"behavior":{"placeholder_format":null}})",
       [](const Settings& s) { EXPECT_EQ(s.behavior.placeholder_format, "[{TYPE}_{N}]"); }},
      {R"({"behavior":{"explain_placeholders":null,"placeholder_hint":true}})",
       [](const Settings& s) { EXPECT_TRUE(s.behavior.explain_placeholders); }},
      {R"({"interception":{"hosts":[]}})", [](const Settings& s) { EXPECT_TRUE(s.interception.hosts.empty()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    auto s = patch_settings(plain, J(c.patch));
    ASSERT_TRUE(s) << s.error().message();
    c.check(*s);
  }
  // A whole section set to null resets it to its defaults.
  Settings changed;
  changed.behavior.mode = Mode::audit;
  changed.behavior.fail_closed = false;
  const Config cfg = *build(changed, default_rules(), std::nullopt);
  auto reset = patch_settings(cfg, J(R"({"behavior":null})"));
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->behavior, Behavior{});
  changed.network.proxy_url = "http://p";
  auto unset = patch_settings(*build(changed, default_rules(), std::nullopt), J(R"({"network":{"proxy_url":null}})"));
  ASSERT_TRUE(unset);
  EXPECT_FALSE(unset->network.proxy_url);
}

TEST(PatchSettings, Refused) {
  const Config plain = *build(Settings{}, default_rules(), std::nullopt);
  struct Case {
    const char* patch;
    ConfigError::Case which;
    std::string message;
  };
  const Case cases[] = {
      {R"({"proxy":{"bogus":1}})", ConfigError::Case::invalid,
       "unknown field `bogus`, expected one of `listen`, `port`, `allow_non_loopback`, `max_body_mb`"},
      {R"(5)", ConfigError::Case::invalid, "invalid type: integer `5`, expected struct Settings"},
      {R"(["x"])", ConfigError::Case::invalid, "invalid type: string \"x\", expected u32"},
      {R"({"behavior":{"placeholder_hint":true}})", ConfigError::Case::invalid,
       "duplicate field `explain_placeholders`"},
      {R"({"providers":{"openai":{"upstream":null}}})", ConfigError::Case::invalid, "missing field `upstream`"},
      {R"({"proxy":{"port":8788}})", ConfigError::Case::invalid, "proxy.port and admin.port must be set and different"},
      {R"({"providers":{"anthropic":{"upstream":"http://localhost:x@remote.example/"}}})",
       ConfigError::Case::invalid,
       "providers.anthropic.upstream must be an https:// URL (plain http is only allowed for localhost)"},
      {R"({"behavior":{"placeholder_format":"plain"}})", ConfigError::Case::rules, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    auto s = patch_settings(plain, J(c.patch));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().which(), c.which);
    // A rules failure keeps the compiler's own kind.
    EXPECT_EQ(s.error().rules_error().has_value(), c.which == ConfigError::Case::rules);
    if (!c.message.empty()) {
      EXPECT_EQ(s.error().message(), c.message);
    }
  }
}

TEST(PatchSettings, Locks) {
  const Config mode_locked = with_policy(R"({"behavior.mode":"audit"})");
  EXPECT_EQ(mode_locked.settings.behavior.mode, Mode::audit);
  // The forced value re-sent is no change; the empty patch keeps the forced value.
  auto same = patch_settings(mode_locked, J(R"({"behavior":{"mode":"audit"}})"));
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->behavior.mode, Mode::audit);
  auto empty = patch_settings(mode_locked, J("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->behavior.mode, Mode::audit);
  // A positional document that keeps the forced value changes nothing locked.
  auto positional = patch_settings(mode_locked, J(R"([1,{},{},{"mode":"audit"},{},{},{},{},{},{},{},{"claude_ai":false}])"));
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(positional->behavior.mode, Mode::audit);
  EXPECT_FALSE(positional->web.claude_ai);
  // A scalar in place of the document still fails as unreadable, not as locked.
  auto scalar = patch_settings(mode_locked, J("5"));
  ASSERT_FALSE(scalar);
  EXPECT_EQ(scalar.error().which(), ConfigError::Case::invalid);

  struct Case {
    const char* lock;
    const char* patch;
    const char* path;
  };
  const Case cases[] = {
      {R"({"behavior.mode":"audit"})", R"({"behavior":{"mode":"redact"}})", "behavior.mode"},
      {R"({"behavior.mode":"audit"})", R"({"behavior":null})", "behavior"},
      {R"({"behavior":{"mode":"audit"}})", R"({"behavior":{"fail_closed":false}})", "behavior.fail_closed"},
      {R"({"network.proxy_url":null})", R"({"network":{"proxy_url":"http://x"}})", "network.proxy_url"},
      // A member the record does not define, under a lock: refused as locked before it is read.
      {R"({"web":{"claude_ai":true}})", R"({"web":{"claude":true}})", "web.claude"},
      // A whole document in the positional form reads back as settings: its values meet the locks
      // too, or a locked setting could be changed in config.yaml without a refusal.
      {R"({"behavior.mode":"audit"})", R"([1])", "behavior.mode"},
      {R"({"proxy.port":9000})", R"([1,{"port":9001}])", "proxy.port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    auto s = patch_settings(with_policy(c.lock), J(c.patch));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().which(), ConfigError::Case::locked);
    EXPECT_EQ(s.error().message(), std::string(c.path) + " is locked by the managed policy");
  }
}

TEST(CheckRules, Locks) {
  RulesFile user = default_rules();
  user.dictionary = {{"A", "CLIENT", false}, {"B", "CLIENT", false}};
  const Config dict_locked = with_policy(R"({"rules.dictionary":[{"term":"A","type":"CLIENT"},{"term":"B","type":"CLIENT"}]})", user);
  RulesFile reordered = user;
  std::swap(reordered.dictionary[0], reordered.dictionary[1]);
  auto r = check_rules(dict_locked, reordered);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rules.dictionary is locked by the managed policy");
  EXPECT_TRUE(check_rules(dict_locked, user));

  const Config email_locked = with_policy(R"({"rules.detectors.email":"on"})");
  RulesFile off = default_rules();
  off.detectors.email.enabled = false;
  r = check_rules(email_locked, off);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rules.detectors.email.enabled is locked by the managed policy");
  RulesFile more = default_rules();
  more.allowlist.push_back("Kelp");
  EXPECT_TRUE(check_rules(email_locked, more));

  RulesFile bad = default_rules();
  bad.version = 2;
  r = check_rules(email_locked, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rules: unsupported rules file version 2");
}

TEST(SaveSettings, WritesPrivateFileThatLoadsBack) {
  TempDir dir;
  Paths paths{dir / "new" / "conf", dir / "data", dir / "policy.yaml"};
  Settings s;
  s.network.outbound_proxy = OutboundProxy::custom;
  s.network.proxy_url = "http://user:secret@proxy:3128";
  s.app.check_for_updates = AnyValue(true);
  ASSERT_TRUE(save_settings(paths, s));
  struct stat st {};
  ASSERT_EQ(::stat(paths.settings_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto c = load(paths);
  ASSERT_TRUE(c) << c.error().message();
  Settings want = s;
  want.app.check_for_updates.reset();  // never written
  EXPECT_EQ(c->settings, want);

  // The whole road: a refused change saves nothing, so the file on disk is what it was.
  const std::string before = kelp_testing::read_file(paths.settings_file());
  const Config locked = *build(c->settings, c->user_rules, [] {
    Policy p;
    p.lock["network.proxy_url"] = "http://user:secret@proxy:3128";
    return p;
  }());
  auto refused = patch_settings(locked, J(R"({"network":{"proxy_url":"http://elsewhere"}})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(kelp_testing::read_file(paths.settings_file()), before);

  Settings bad;
  bad.vault.key_file = std::filesystem::path(std::string("/k\xff"));
  auto w = save_settings(paths, bad);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(),
            "writing " + paths.settings_file().string() + ": path contains invalid UTF-8 characters");
  EXPECT_EQ(kelp_testing::read_file(paths.settings_file()), before);
}

}  // namespace
}  // namespace kelp_config
