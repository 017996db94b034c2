#include "config/settings_yaml.h"

#include <gtest/gtest.h>

#include "config/settings_json.h"

namespace kelp_config {
namespace {

kelp::expected<Settings, std::string> Y(std::string_view text) { return settings_from_yaml(text); }

TEST(SettingsYaml, DefaultsAndRoundTrip) {
  const auto text = settings_to_yaml(Settings{});
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("version: 1\nproxy:\n")) << *text;
  for (const char* key : {"  placeholder_explanation: null\n", "  proxy_url: null\n", "  extra_ca_file: null\n",
                          "  key_file: null\n"})
    EXPECT_NE(text->find(key), std::string::npos) << key;
  auto back = Y(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, Settings{});

  // YAML -> record -> JSON -> record gives the record back.
  const char* kFile =
      "version: 1\n"
      "proxy: {listen: '::1', port: 9000, allow_non_loopback: true, max_body_mb: 64}\n"
      "behavior:\n  mode: off\n  placeholder_hint: true\n  placeholder_format: '<{TYPE}#{N}>'\n"
      "  placeholder_explanation: \"Note: {example}\"\n"
      "documents:\n  types: {text: true, code: false, pdf: true}\n"
      "providers:\n  openai: {enabled: false, upstream: 'http://localhost:8080/v1'}\n"
      "network: {outbound_proxy: custom, proxy_url: 'http://u:p@proxy:3128', extra_ca_file: /etc/ca.pem}\n"
      "vault: {scope: conversation, key_storage: file, key_file: ~/k}\n"
      "app: {theme: dark, recent_values_count: 20}\n"
      "interception:\n  enabled: true\n  hosts: [b.example, a.example, a.example]\n  apps: [claude]\n"
      "web: {chatgpt_com: false}\n";
  auto s = Y(kFile);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->behavior.mode, Mode::off);
  EXPECT_TRUE(s->behavior.explain_placeholders);
  EXPECT_EQ(s->proxy.listen.to_string(), "::1");
  EXPECT_EQ(s->providers.anthropic, Providers{}.anthropic);
  EXPECT_EQ(s->providers.openai.idle_timeout_secs, 600u);
  EXPECT_EQ(*s->vault.key_file, "~/k");
  auto via_json = settings_from_json(*settings_to_json(*s));
  ASSERT_TRUE(via_json) << via_json.error();
  EXPECT_EQ(*via_json, *s);
  auto via_yaml = Y(*settings_to_yaml(*s));
  ASSERT_TRUE(via_yaml) << via_yaml.error();
  EXPECT_EQ(*via_yaml, *s);
  const std::string written = *settings_to_yaml(*s);
  EXPECT_EQ(written.find("placeholder_hint"), std::string::npos);
  EXPECT_NE(written.find("  types:\n    code: false\n    pdf: true\n    text: true\n"), std::string::npos) << written;
}

// Whatever a change can put into the settings must survive the save: a text that reads back as
// another value, or not at all, would change or break the configuration on the next load.
TEST(SettingsYaml, AwkwardTextsReadBackFromTheSavedForm) {
  const std::string texts[] = {
      "", " ", "~", "null", "Null", "NULL", "true", "yes", "off", "8787", "0x10", "0123", "1.5", "-1", "1e3",
      ".inf", "[{TYPE}_{N}]", "{N}", "a: b", "a #b", "#x", "- x", "-", "?", ": x", "&a", "*a", "!tag", "%x",
      "@x", "`x", "'q'", "\"q\"", "back\\slash", "line\nnext", "trail\n", "\ttab", " lead", "trail ",
      "\x01\x7f", "caf\u00e9 \u2028 \u00a0", "---", "...", "http://u:p@proxy:3128/?a=b#c", "\xef\xbb\xbf" "bom",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    Settings s;
    s.behavior.placeholder_format = t;
    s.behavior.placeholder_explanation = t;
    s.providers.openai.upstream = t;
    s.network.proxy_url = t;
    s.vault.key_file = std::filesystem::path(t);
    s.interception.hosts = {t, t};
    s.documents.types = {{t, false}};
    auto text = settings_to_yaml(s);
    ASSERT_TRUE(text);
    auto back = Y(*text);
    ASSERT_TRUE(back) << back.error() << "\n" << *text;
    EXPECT_EQ(*back, s) << *text;
  }
}

TEST(SettingsYaml, Accepted) {
  struct Case {
    const char* text;
    void (*check)(const Settings&);
  };
  const Case cases[] = {
      {"# only a comment\n", [](const Settings& s) { EXPECT_EQ(s, Settings{}); }},
      {"proxy:\n", [](const Settings& s) { EXPECT_EQ(s, Settings{}); }},
      {"{}", [](const Settings& s) { EXPECT_EQ(s, Settings{}); }},
      {"proxy: {port: 9000}\n",
       [](const Settings& s) {
         EXPECT_EQ(s.proxy.port, 9000);
         EXPECT_EQ(s.proxy.listen.to_string(), "127.0.0.1");
         EXPECT_EQ(s.proxy.max_body_mb, 32u);
       }},
      {"proxy: {port: 0x1F90}\n", [](const Settings& s) { EXPECT_EQ(s.proxy.port, 8080); }},
      {"proxy: {port: +8080, max_body_mb: 0o17}\nadmin: {port: 0b101}\n",
       [](const Settings& s) {
         EXPECT_EQ(s.proxy.port, 8080);
         EXPECT_EQ(s.proxy.max_body_mb, 15u);
         EXPECT_EQ(s.admin.port, 5);
       }},
      {"behavior: {fail_closed: TRUE}\nnetwork: {outbound_proxy: none}\n",
       [](const Settings& s) {
         EXPECT_TRUE(s.behavior.fail_closed);
         EXPECT_EQ(s.network.outbound_proxy, OutboundProxy::none);
       }},
      {"web: {claude_ai: false}\n",
       [](const Settings& s) {
         EXPECT_FALSE(s.web.claude_ai);
         EXPECT_TRUE(s.web.chatgpt_com);
       }},
      {"providers: {openai: {upstream: 'https://gw.example'}}\n",
       [](const Settings& s) {
         EXPECT_EQ(s.providers.openai.upstream, "https://gw.example");
         EXPECT_EQ(s.providers.anthropic, Providers{}.anthropic);
       }},
      {"providers:\n", [](const Settings& s) { EXPECT_EQ(s.providers, Providers{}); }},
      {"interception: {enabled: true}\n",
       [](const Settings& s) { EXPECT_EQ(s.interception.hosts, default_interception_hosts()); }},
      {"interception:\n  hosts:\n", [](const Settings& s) { EXPECT_TRUE(s.interception.hosts.empty()); }},
      {"app: {theme: !dark }\n", [](const Settings& s) { EXPECT_EQ(s.app.theme, Theme::dark); }},
      {"network: {proxy_url: ~}\n", [](const Settings& s) { EXPECT_FALSE(s.network.proxy_url); }},
      {"network: {proxy_url: }\n", [](const Settings& s) { EXPECT_FALSE(s.network.proxy_url); }},
      {"network: {proxy_url: 'null'}\n", [](const Settings& s) { EXPECT_EQ(s.network.proxy_url, "null"); }},
      {"behavior: {fail_closed: False, placeholder_format: 8787}\n",
       [](const Settings& s) {
         EXPECT_FALSE(s.behavior.fail_closed);
         EXPECT_EQ(s.behavior.placeholder_format, "8787");
       }},
      {"documents: {types: {pdf: true, pdf: false}}\n",
       [](const Settings& s) { EXPECT_FALSE(s.documents.types.at("pdf")); }},
      {"proxy: {listen: \"::1\"}\n", [](const Settings& s) { EXPECT_EQ(s.proxy.listen.to_string(), "::1"); }},
      {"app: {check_for_updates: true, update_channel: {beta: [1, 2]}}\n",
       [](const Settings& s) {
         EXPECT_TRUE(s.app.check_for_updates);
         EXPECT_TRUE(s.app.update_channel);
         EXPECT_NE(s, Settings{});
         const auto text = *settings_to_yaml(s);
         EXPECT_EQ(text.find("check_for_updates"), std::string::npos);
         EXPECT_EQ(text.find("update_channel"), std::string::npos);
       }},
      {"app: {update_channel: !weird x}\n", [](const Settings& s) { EXPECT_TRUE(s.app.update_channel); }},
      {"documents: {max_pages: 0}\nversion: 2\napp: {recent_values_count: 51}\n",
       [](const Settings& s) { EXPECT_EQ(s.version, 2u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = Y(c.text);
    ASSERT_TRUE(s) << s.error();
    c.check(*s);
  }
  // An alias reads as a copy of its anchored node.
  auto aliased = Y("app: {update_channel: &w {claude_ai: false}}\nweb: *w\n");
  ASSERT_TRUE(aliased) << aliased.error();
  EXPECT_FALSE(aliased->web.claude_ai);
  EXPECT_TRUE(aliased->web.chatgpt_com);
}

TEST(SettingsYaml, Refusals) {
  const std::string kTop =
      "one of `version`, `proxy`, `admin`, `behavior`, `documents`, `providers`, `network`, `vault`, `logging`, "
      "`app`, `interception`, `web`";
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"proxyy: {}\n", "unknown field `proxyy`, expected " + kTop},
      {"version: 1\nproxyy: {}\n", "unknown field `proxyy`, expected " + kTop + " at line 2 column 1"},
      {"proxy: ~\n", "proxy: invalid type: unit value, expected struct ProxySettings at line 1 column 8"},
      {"proxy: [1]\n", "proxy: invalid type: sequence, expected struct ProxySettings at line 1 column 8"},
      {"proxy:\n  scope: profile\n",
       "proxy: unknown field `scope`, expected one of `listen`, `port`, `allow_non_loopback`, `max_body_mb` at line 2 "
       "column 3"},
      {"admin: {host: x}\n", "admin: unknown field `host`, expected `port` at line 1 column 9"},
      {"app: {x: 1}\n",
       "app: unknown field `x`, expected one of `start_at_login`, `start_hidden`, `show_tray_icon`, `hide_dock_icon`, "
       "`theme`, `advanced_settings`, `show_recent_values`, `recent_values_count`, `check_for_updates`, "
       "`update_channel` at line 1 column 7"},
      {"behavior:\n  placeholder_hint: true\n  explain_placeholders: true\n",
       "behavior: duplicate field `explain_placeholders` at line 2 column 3"},
      {"web:\n  claude_ai: true\n  claude_ai: false\n", "web: duplicate field `claude_ai` at line 2 column 3"},
      {"providers:\n  anthropic: {enabled: false}\n",
       "providers.anthropic: missing field `upstream` at line 2 column 14"},
      {"providers:\n  anthropic:\n", "providers.anthropic: missing field `upstream` at line 2 column 13"},
      {"interception: {hosts: ~}\n",
       "interception.hosts: invalid type: unit value, expected a sequence at line 1 column 23"},
      {"behavior: {mode: Off}\n",
       "behavior.mode: unknown variant `Off`, expected one of `redact`, `audit`, `off` at line 1 column 18"},
      {"behavior: {mode: \"REDACT\"}\n",
       "behavior.mode: unknown variant `REDACT`, expected one of `redact`, `audit`, `off` at line 1 column 18"},
      {"behavior: {mode: [redact]}\n",
       "behavior.mode: invalid type: sequence, expected a YAML tag starting with '!' at line 1 column 18"},
      {"vault: {scope: global}\n",
       "vault.scope: unknown variant `global`, expected `profile` or `conversation` at line 1 column 16"},
      {"proxy: {port: 70000}\n", "proxy.port: invalid value: integer `70000`, expected u16 at line 1 column 15"},
      {"proxy: {port: -1}\n", "proxy.port: invalid type: integer `-1`, expected u16 at line 1 column 15"},
      {"proxy: {port: '8787'}\n", "proxy.port: invalid type: string \"8787\", expected u16 at line 1 column 15"},
      // a decimal with a leading zero is text, not a number
      {"proxy: {port: 0123}\n", "proxy.port: invalid type: string \"0123\", expected u16 at line 1 column 15"},
      {"proxy: {port: 1.0}\n", "proxy.port: invalid type: floating point `1.0`, expected u16 at line 1 column 15"},
      {"behavior: {fail_closed: 'true'}\n",
       "behavior.fail_closed: invalid type: string \"true\", expected a boolean at line 1 column 25"},
      {"proxy: {listen: localhost}\n", "proxy.listen: invalid IP address syntax at line 1 column 17"},
      {"proxy: {listen: [1]}\n", "proxy.listen: invalid type: sequence, expected IP address at line 1 column 17"},
      {"behavior: {fail_closed: yes}\n",
       "behavior.fail_closed: invalid type: string \"yes\", expected a boolean at line 1 column 25"},
      {"documents: {types: [pdf]}\n", "documents.types: invalid type: sequence, expected a map at line 1 column 20"},
      {"network: {extra_ca_file: [a]}\n",
       "network.extra_ca_file: invalid type: sequence, expected path string at line 1 column 26"},
      {"interception: {apps: [[x]]}\n",
       "interception.apps[0]: invalid type: sequence, expected a string at line 1 column 23"},
      {"? [a]\n: 1\n", "invalid type: sequence, expected field identifier at line 1 column 3"},
      {"[1, 2]\n", "invalid type: sequence, expected struct Settings"},
      {"proxy: {}\n---\nproxy: {}\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"web: *nothing\n", "unknown anchor at line 1 column 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = Y(c.text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.message);
  }
}

}  // namespace
}  // namespace kelp_config
