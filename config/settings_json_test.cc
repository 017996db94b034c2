#include "config/settings_json.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "config/json_testing.h"
#include "text/json.h"

namespace kelp_config {
namespace {
namespace bj = boost::json;

using test_support::J;

kelp::expected<Settings, std::string> from(std::string_view text) { return settings_from_json(J(text)); }

TEST(SettingsJson, WritesEveryKeyInOrder) {
  std::string out;
  ASSERT_TRUE(write_settings_json(Settings{}, out));
  EXPECT_TRUE(out.starts_with(R"({"version":1,"proxy":{"listen":"127.0.0.1","port":8787,)")) << out;
  EXPECT_EQ(out.find(' '), std::string::npos);
  EXPECT_NE(out.find(R"("network":{"outbound_proxy":"system","proxy_url":null,"extra_ca_file":null})"),
            std::string::npos);
  EXPECT_NE(out.find(R"("key_file":null})"), std::string::npos);
  EXPECT_NE(out.find(R"("placeholder_explanation":null})"), std::string::npos);
  EXPECT_EQ(out.find("check_for_updates"), std::string::npos);
  EXPECT_EQ(out.find("placeholder_hint"), std::string::npos);
  const bj::value v = *settings_to_json(Settings{});
  std::vector<std::string_view> keys;
  for (const auto& kv : v.get_object()) keys.push_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string_view>{"version", "proxy", "admin", "behavior", "documents", "providers",
                                                 "network", "vault", "logging", "app", "interception", "web"}));
  EXPECT_EQ(kelp_text::json::write(v), out);
}

TEST(SettingsJson, TypesInByteOrderAndShortIpv6) {
  Settings s;
  s.documents.types = {{"text", true}, {"code", false}, {"pdf", true}};
  s.proxy.listen = *kelp_platform::IpAddress::parse("0000:0000:0000:0000:0000:0000:0000:0001");
  std::string out;
  ASSERT_TRUE(write_settings_json(s, out));
  EXPECT_NE(out.find(R"("types":{"code":false,"pdf":true,"text":true})"), std::string::npos);
  EXPECT_NE(out.find(R"("listen":"::1")"), std::string::npos);
}

TEST(SettingsJson, NonUtf8PathIsRefused) {
  Settings s;
  s.vault.key_file = std::filesystem::path(std::string("/tmp/\xff"));
  std::string out = "kept";
  auto r = write_settings_json(s, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(out, "kept");
}

TEST(SettingsJson, RoundTrip) {
  Settings s;
  s.proxy.port = 9000;
  s.behavior.mode = Mode::audit;
  s.behavior.placeholder_explanation = "x {example}";
  s.documents.types = {{"pdf", false}};
  s.network.outbound_proxy = OutboundProxy::custom;
  s.network.proxy_url = "http://u:p@proxy:3128";
  s.network.extra_ca_file = "/etc/ca.pem";
  s.vault.key_file = "/k";
  s.app.theme = Theme::dark;
  s.interception.hosts = {"b", "a", "a"};
  s.interception.apps = {"claude"};
  s.web.chatgpt_com = false;
  auto back = settings_from_json(*settings_to_json(s));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);

  Settings legacy = s;
  legacy.app.check_for_updates = AnyValue(true);
  EXPECT_EQ(*settings_from_json(*settings_to_json(legacy)), s);
}

TEST(SettingsJson, Forms) {
  struct Case {
    const char* json;
    void (*check)(const Settings&);
  };
  const Case cases[] = {
      {"{}", [](const Settings& s) { EXPECT_EQ(s, Settings{}); }},
      {"[]", [](const Settings& s) { EXPECT_EQ(s, Settings{}); }},
      {R"([1, {"port": 9000}])",
       [](const Settings& s) {
         Settings want;
         want.proxy.port = 9000;
         EXPECT_EQ(s, want);
       }},
      {R"({"web": [false]})",
       [](const Settings& s) {
         EXPECT_FALSE(s.web.claude_ai);
         EXPECT_TRUE(s.web.chatgpt_com);
       }},
      {R"({"proxy": {"listen": "::1"}})", [](const Settings& s) { EXPECT_EQ(s.proxy.listen.to_string(), "::1"); }},
      {R"({"proxy": {"listen": "127.0.0.2", "port": 65535}})",
       [](const Settings& s) { EXPECT_EQ(s.proxy.port, 65535); }},
      {R"({"proxy": {"port": 0}})", [](const Settings& s) { EXPECT_EQ(s.proxy.port, 0); }},
      {R"({"behavior": {"mode": {"audit": null}}})", [](const Settings& s) { EXPECT_EQ(s.behavior.mode, Mode::audit); }},
      {R"({"behavior": {"placeholder_hint": true}})",
       [](const Settings& s) { EXPECT_TRUE(s.behavior.explain_placeholders); }},
      {R"({"providers": {"openai": [false, "https://gw.example"]}})",
       [](const Settings& s) {
         EXPECT_FALSE(s.providers.openai.enabled);
         EXPECT_EQ(s.providers.openai.upstream, "https://gw.example");
         EXPECT_EQ(s.providers.openai.connect_timeout_secs, 10u);
         EXPECT_EQ(s.providers.openai.idle_timeout_secs, 600u);
         EXPECT_EQ(s.providers.anthropic, Providers{}.anthropic);
       }},
      {R"({"network": {"proxy_url": null}})", [](const Settings& s) { EXPECT_FALSE(s.network.proxy_url); }},
      {R"({"interception": {"hosts": []}})", [](const Settings& s) { EXPECT_TRUE(s.interception.hosts.empty()); }},
      {R"({"interception": {}})",
       [](const Settings& s) { EXPECT_EQ(s.interception.hosts, default_interception_hosts()); }},
      {R"({"app": {"check_for_updates": {"a": [1, 2]}}})",
       [](const Settings& s) {
         ASSERT_TRUE(s.app.check_for_updates);
         EXPECT_TRUE(s.app.check_for_updates->is_object());
       }},
      {R"({"app": {"update_channel": null}})", [](const Settings& s) { EXPECT_FALSE(s.app.update_channel); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = from(c.json);
    ASSERT_TRUE(s) << s.error();
    c.check(*s);
  }
}

TEST(SettingsJson, Refusals) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {"[1,{},{},{},{},{},{},{},{},{},{},{},7]", "invalid length 13, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct Settings"},
      {"true", "invalid type: boolean `true`, expected struct Settings"},
      {"5", "invalid type: integer `5`, expected struct Settings"},
      {R"("x")", "invalid type: string \"x\", expected struct Settings"},
      {R"({"proxy": null})", "invalid type: null, expected struct ProxySettings"},
      {R"({"web": {"claude_ai": null}})", "invalid type: null, expected a boolean"},
      {R"({"proxy": {"port": 65536}})", "invalid value: integer `65536`, expected u16"},
      {R"({"proxy": {"port": -1}})", "invalid value: integer `-1`, expected u16"},
      {R"({"proxy": {"max_body_mb": 1.5}})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"proxy": {"max_body_mb": 1.0}})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"proxy": {"max_body_mb": 100000.0}})", "invalid type: floating point `1e5`, expected u32"},
      {R"({"version": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"providers": {"openai": {"enabled": true, "upstream": "https://x", "idle_timeout_secs": -5}}})",
       "invalid value: integer `-5`, expected u64"},
      {R"({"proxy": {"listen": "localhost"}})", "invalid IP address syntax"},
      {R"({"proxy": {"listen": "[::1]"}})", "invalid IP address syntax"},
      {R"({"proxy": {"listen": 7}})", "invalid type: integer `7`, expected IP address"},
      {R"({"behavior": {"mode": "Redact"}})", "unknown variant `Redact`, expected one of `redact`, `audit`, `off`"},
      {R"({"behavior": {"mode": {"audit": true}}})", "invalid type: boolean `true`, expected unit"},
      {R"({"behavior": {"mode": {}}})", "invalid value: map, expected map with a single key"},
      {R"({"behavior": {"mode": {"audit": null, "off": null}}})", "invalid value: map, expected map with a single key"},
      {R"({"behavior": {"mode": {"loud": 1}}})", "unknown variant `loud`, expected one of `redact`, `audit`, `off`"},
      {R"({"behavior": {"mode": 1}})", "invalid type: integer `1`, expected string or map"},
      {R"({"vault": {"scope": "team"}})", "unknown variant `team`, expected `profile` or `conversation`"},
      {R"({"web": {"claude": true}})", "unknown field `claude`, expected `claude_ai` or `chatgpt_com`"},
      {R"({"admin": {"host": 1}})", "unknown field `host`, expected `port`"},
      {R"({"proxy": {"scope": "x"}})",
       "unknown field `scope`, expected one of `listen`, `port`, `allow_non_loopback`, `max_body_mb`"},
      {R"({"behavior": {"bogus": 1}})",
       "unknown field `bogus`, expected one of `mode`, `fail_closed`, `unsupported_content`, "
       "`restore_tool_arguments`, `placeholder_format`, `fuzzy_restore`, `explain_placeholders`, "
       "`placeholder_hint`, `placeholder_explanation`"},
      {R"({"behavior": {"placeholder_hint": true, "explain_placeholders": true}})",
       "duplicate field `explain_placeholders`"},
      {R"({"behavior": {"explain_placeholders": true, "placeholder_hint": 5}})",
       "duplicate field `explain_placeholders`"},
      {R"({"providers": {"openai": {"enabled": false}}})", "missing field `upstream`"},
      {R"({"providers": {"openai": {"enabled": false, "bogus": 1}}})",
       "unknown field `bogus`, expected one of `enabled`, `upstream`, `connect_timeout_secs`, `idle_timeout_secs`"},
      {R"({"providers": {"openai": [false]}})", "invalid length 1, expected struct Provider with 4 elements"},
      {R"({"providers": {"openai": []}})", "invalid length 1, expected struct Provider with 4 elements"},
      {R"({"network": {"outbound_proxy": null}})", "invalid type: null, expected string or map"},
      {R"({"network": {"extra_ca_file": 3}})", "invalid type: integer `3`, expected path string"},
      {R"({"network": {"proxy_url": false}})", "invalid type: boolean `false`, expected a string"},
      {R"({"interception": {"hosts": [1]}})", "invalid type: integer `1`, expected a string"},
      {R"({"interception": {"hosts": "a"}})", "invalid type: string \"a\", expected a sequence"},
      {R"({"documents": {"types": {"pdf": 1}}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"documents": {"types": []}})", "invalid type: sequence, expected a map"},
      {R"({"proxy": {"port": true, "bogus": 1}})", "invalid type: boolean `true`, expected u16"},
      {R"({"proxy": {"bogus": 1, "port": true}})",
       "unknown field `bogus`, expected one of `listen`, `port`, `allow_non_loopback`, `max_body_mb`"},
      {R"({"behavior": {"placeholder_format": "a\tb\u0001\"\\"}, "x": 1})",
       "unknown field `x`, expected one of `version`, `proxy`, `admin`, `behavior`, `documents`, `providers`, "
       "`network`, `vault`, `logging`, `app`, `interception`, `web`"},
      {R"({"behavior": {"placeholder_format": ["a\tb\u0001\"\\"]}})",
       "invalid type: sequence, expected a string"},
      {R"({"behavior": {"mode": "a\tb\u0001\"\\"}})",
       "unknown variant `a\\tb\\u{1}\"\\\\`, expected one of `redact`, `audit`, `off`"},
      {R"({"behavior": {"fail_closed": "a\tb\u0001\"\\"}})",
       "invalid type: string \"a\\tb\\u{1}\\\"\\\\\", expected a boolean"},
      {R"({"proxy": [ "127.0.0.1", 1, false, 1, 5]})", "invalid length 5, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = from(c.json);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.message);
  }
}

}  // namespace
}  // namespace kelp_config
