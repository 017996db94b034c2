#include "config/settings.h"

#include <gtest/gtest.h>

namespace kelp_config {
namespace {

TEST(PrivacyNote, BuiltInAndCustom) {
  EXPECT_EQ(kDefaultPlaceholderExplanation.size(), 629u);
  Behavior b;
  const std::string note = b.privacy_note("[EMAIL_1]");
  EXPECT_EQ(note.size(), 629u - 9 + 9);
  EXPECT_NE(note.find("such as [EMAIL_1]."), std::string::npos);
  b.placeholder_explanation = " \n\t ";
  EXPECT_EQ(b.privacy_note("X"), Behavior{}.privacy_note("X"));

  struct Case {
    std::string custom, example, want;
  };
  const Case cases[] = {
      {"  Note {example} and {example}\n", "[P_1]", "Note [P_1] and [P_1]"},
      {"No marker {TYPE} {N}", "[P_1]", "No marker {TYPE} {N}"},
      {"{EXAMPLE} stays", "[P_1]", "{EXAMPLE} stays"},
      {"a{example}b", "{example}", "a{example}b"},
      {"\u3000x{example}\u3000", "E", "xE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.custom);
    Behavior cb;
    cb.placeholder_explanation = c.custom;
    EXPECT_EQ(cb.privacy_note(c.example), c.want);
  }
}

TEST(Documents, TypeEnabled) {
  Documents d;
  EXPECT_TRUE(d.type_enabled("pdf", true));
  EXPECT_FALSE(d.type_enabled("pdf", false));
  d.types = {{"pdf", false}, {"PDF", true}, {"code", true}};
  EXPECT_FALSE(d.type_enabled("pdf", true));
  EXPECT_TRUE(d.type_enabled("code", false));
  d.enabled = false;
  EXPECT_FALSE(d.type_enabled("code", true));
}

TEST(InterceptionHosts, Merge) {
  const auto defaults = default_interception_hosts();
  ASSERT_EQ(defaults.size(), 4u);
  EXPECT_EQ(merge_interception_hosts({}), defaults);
  struct Case {
    std::vector<std::string> in, want;
  };
  const Case cases[] = {
      {{"CLAUDE.AI"}, {"CLAUDE.AI", defaults[1], defaults[2], defaults[3]}},
      {{"x.example", "x.example", "claude.ai."}, {"x.example", "x.example", "claude.ai.", defaults[0], defaults[1],
                                                  defaults[2], defaults[3]}},
      {{"www.claude.ai", "openai.com"}, {"www.claude.ai", "openai.com", defaults[0], defaults[1], defaults[2]}},
  };
  for (const Case& c : cases) EXPECT_EQ(merge_interception_hosts(c.in), c.want);
}

TEST(InterceptionHosts, DesktopOpen) {
  const std::vector<std::string> mine{"x.example"};
  EXPECT_EQ(*hosts_for_desktop_open("claude", mine, false), mine);
  auto refused = hosts_for_desktop_open("chatgpt", mine, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The certificate does not cover ChatGPT. Set up the certificate first.");
  EXPECT_EQ(*hosts_for_desktop_open("chatgpt", mine, true), merge_interception_hosts(mine));
  EXPECT_EQ(*hosts_for_desktop_open("claude", mine, true), merge_interception_hosts(mine));
}

TEST(DesktopApps, WithDesktopApp) {
  using V = std::vector<std::string>;
  struct Case {
    V apps;
    std::string name;
    bool on;
    V want;
  };
  const Case cases[] = {
      {{"chatgpt", "claude"}, "claude", true, {"chatgpt", "claude"}},
      {{"chatgpt", "claude"}, "claude", false, {"chatgpt"}},
      {{"claude", "chatgpt", "claude"}, "claude", true, {"claude", "chatgpt"}},
      {{}, "chatgpt", true, {"chatgpt"}},
      {{"claude"}, "chatgpt", false, {"claude"}},
      {{"Claude"}, "claude", true, {"Claude", "claude"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(with_desktop_app(c.apps, c.name, c.on), c.want);
  }
}

TEST(Settings, DefaultsAndEquality) {
  const Settings s;
  EXPECT_EQ(s.version, 1u);
  EXPECT_EQ(s.proxy.listen.to_string(), "127.0.0.1");
  EXPECT_EQ(s.interception.hosts, default_interception_hosts());
  EXPECT_EQ(s.providers.anthropic.upstream, kAnthropicUpstream);
  EXPECT_EQ(s.providers.openai.idle_timeout_secs, 600u);

  Settings legacy;
  legacy.app.update_channel = AnyValue("beta");
  EXPECT_NE(legacy, s);

  Settings a, b;
  a.vault.key_file = "/x/y/";
  b.vault.key_file = "/x//y";
  EXPECT_EQ(a, b);
  b.vault.key_file = "/x/./y";
  EXPECT_EQ(a, b);
  a.vault.key_file = "/x/../y";
  b.vault.key_file = "/y";
  EXPECT_NE(a, b);
  b.vault.key_file.reset();
  EXPECT_NE(a, b);
  a.vault.key_file.reset();
  EXPECT_EQ(a, b);

  Settings h1, h2;
  h1.interception.hosts = {"alpha", "beta"};
  h2.interception.hosts = {"beta", "alpha"};
  EXPECT_NE(h1, h2);
  h2.interception.hosts = {"Alpha", "beta"};
  EXPECT_NE(h1, h2);

  Settings p1, p2;
  p2.providers.openai.idle_timeout_secs = 601;
  EXPECT_NE(p1.providers, p2.providers);
}

}  // namespace
}  // namespace kelp_config
