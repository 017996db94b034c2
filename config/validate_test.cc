#include "config/validate.h"

#include <gtest/gtest.h>

namespace kelp_config {
namespace {

TEST(Validate, DefaultsPass) { EXPECT_EQ(validate_settings(Settings{}), std::nullopt); }

TEST(Validate, EachRuleAndItsText) {
  const std::string kUpstream = "must be an https:// URL (plain http is only allowed for localhost)";
  const std::string kDocs = "documents: max_mb must be 1\u20131024, max_pages 1\u201310000 and timeout_secs 1\u2013600";
  struct Case {
    const char* name;
    void (*change)(Settings&);
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"version 2", [](Settings& s) { s.version = 2; }, "unsupported config version 2"},
      {"listen 0.0.0.0", [](Settings& s) { s.proxy.listen = *kelp_platform::IpAddress::parse("0.0.0.0"); },
       "proxy.listen is 0.0.0.0, which other machines can reach; set proxy.allow_non_loopback to allow it"},
      {"listen mapped", [](Settings& s) { s.proxy.listen = *kelp_platform::IpAddress::parse("::ffff:127.0.0.1"); },
       "proxy.listen is ::ffff:127.0.0.1, which other machines can reach; set proxy.allow_non_loopback to allow it"},
      {"listen 127.0.0.2", [](Settings& s) { s.proxy.listen = *kelp_platform::IpAddress::parse("127.0.0.2"); },
       std::nullopt},
      {"listen allowed",
       [](Settings& s) {
         s.proxy.listen = *kelp_platform::IpAddress::parse("0.0.0.0");
         s.proxy.allow_non_loopback = true;
       },
       std::nullopt},
      {"same ports", [](Settings& s) { s.admin.port = s.proxy.port; },
       "proxy.port and admin.port must be set and different"},
      {"proxy port 0", [](Settings& s) { s.proxy.port = 0; }, "proxy.port and admin.port must be set and different"},
      {"admin port 0", [](Settings& s) { s.admin.port = 0; }, "proxy.port and admin.port must be set and different"},
      {"body 0", [](Settings& s) { s.proxy.max_body_mb = 0; },
       "proxy.max_body_mb and vault.ttl_days must be at least 1"},
      {"ttl 0", [](Settings& s) { s.vault.ttl_days = 0; }, "proxy.max_body_mb and vault.ttl_days must be at least 1"},
      {"anthropic http", [](Settings& s) { s.providers.anthropic.upstream = "http://api.example"; },
       "providers.anthropic.upstream " + kUpstream},
      {"openai http", [](Settings& s) { s.providers.openai.upstream = "HTTPS://api.example"; },
       "providers.openai.upstream " + kUpstream},
      {"note 4000", [](Settings& s) { s.behavior.placeholder_explanation = std::string(2000, 'a') + [] {
                                        std::string e;
                                        for (int i = 0; i < 2000; ++i) e += "\u00e9";
                                        return e;
                                      }(); },
       std::nullopt},
      {"note 4001", [](Settings& s) { s.behavior.placeholder_explanation = std::string(4001, 'a'); },
       "behavior.placeholder_explanation is longer than 4000 characters"},
      {"max_mb 0", [](Settings& s) { s.documents.max_mb = 0; }, kDocs},
      {"max_mb 1025", [](Settings& s) { s.documents.max_mb = 1025; }, kDocs},
      {"max_pages 0", [](Settings& s) { s.documents.max_pages = 0; }, kDocs},
      {"max_pages 10001", [](Settings& s) { s.documents.max_pages = 10001; }, kDocs},
      {"timeout 601", [](Settings& s) { s.documents.timeout_secs = 601; }, kDocs},
      {"limits at the edge",
       [](Settings& s) {
         s.documents.max_mb = 1024;
         s.documents.max_pages = 10000;
         s.documents.timeout_secs = 600;
         s.app.recent_values_count = 50;
       },
       std::nullopt},
      {"recent 0", [](Settings& s) { s.app.recent_values_count = 0; }, "app.recent_values_count must be 1\u201350"},
      {"recent 51", [](Settings& s) { s.app.recent_values_count = 51; }, "app.recent_values_count must be 1\u201350"},
      {"custom proxy missing", [](Settings& s) { s.network.outbound_proxy = OutboundProxy::custom; },
       "network.proxy_url is required when outbound_proxy is custom"},
      {"custom proxy empty",
       [](Settings& s) {
         s.network.outbound_proxy = OutboundProxy::custom;
         s.network.proxy_url = "";
       },
       std::nullopt},
      {"first rule wins",
       [](Settings& s) {
         s.version = 3;
         s.proxy.port = 0;
       },
       "unsupported config version 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    c.change(s);
    EXPECT_EQ(validate_settings(s), c.want);
  }
}

TEST(Validate, UpstreamAddresses) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://api.anthropic.com", true},
      {"https://gw.example/v1?x#y", true},
      {"http://localhost", true},
      {"http://localhost:8080/v1", true},
      {"http://localhost/", true},
      {"http://localhost?x", true},
      {"http://localhost#x", true},
      {"http://127.0.0.1:1234", true},
      {"http://[::1]:8080", true},
      {"http://[::1]", true},
      {"http://localhost:", true},
      {"http://127.0.0.1:8080/", true},
      {"http://[::1]/", true},
      {"http://[::1]:8080/v1?x#y", true},
      {"http://127.0.0.1.remote.example/", false},
      {"http://[::1]x/", false},
      {"http://localhost:8080@remote.example/", false},
      {"http://localhost/@remote.example", true},  // "@" in the path: the host is still localhost
      {"http://localhostx", false},
      {"http://localhost.evil.example", false},
      // user info would put the real host after "@": plain http to another machine
      {"http://localhost:x@remote.example/", false},
      {"http://localhost@remote.example/", false},
      {"http://127.0.0.1:80@remote.example", false},
      {"http://localhost\\@remote.example/", false},
      {"http://localhost:80:90/", false},
      {"HTTPS://api.example", false},
      {"HTTP://localhost", false},
      {"http://api.example", false},
      {"ftp://localhost", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(upstream_allowed(c.url), c.ok);
  }
}

}  // namespace
}  // namespace kelp_config
