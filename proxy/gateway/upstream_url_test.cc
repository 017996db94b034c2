#include "proxy/gateway/upstream_url.h"

#include <gtest/gtest.h>

namespace kelp_proxy::handler {
namespace {

TEST(UpstreamUrl, DotSegmentsInAnySpellingAreFound) {
  struct Case {
    std::string_view path;
    bool dots;
  };
  const Case cases[] = {
      {"v1/messages", false},
      {"v1/./messages", true},
      {"v1/../v1/messages", true},
      {"..", true},
      {".", true},
      {"v1/messages/..", true},
      {"v1/%2e%2E/chat/completions", true},
      {"v1/.%2e/x", true},
      {"v1/%2E/x", true},
      {"v1/.../x", false},  // three dots are a name
      {"v1/.well-known/x", false},
      {"v1/a..b", false},
      {"v1/%2e%2e%2e", false},
      {"v1//messages", false},
      {"", false},
      {"v1/files/a%2Fb", false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_dot_segment(c.path), c.dots) << c.path;
}

TEST(UpstreamUrl, JoinsBasePathAndQueryWithOneSlashKeepingTheEncoding) {
  EXPECT_EQ(upstream_url("https://api.anthropic.com", "v1/messages", std::nullopt), "https://api.anthropic.com/v1/messages");
  EXPECT_EQ(upstream_url("http://h//", "//v1/x", std::nullopt), "http://h/v1/x");
  EXPECT_EQ(upstream_url("http://h", "v1/files/a%2Fb%3Fc%20d", "x=%3F&y=a%20b"),
            "http://h/v1/files/a%2Fb%3Fc%20d?x=%3F&y=a%20b");
  EXPECT_EQ(upstream_url("http://h", "v1/x", ""), "http://h/v1/x?");  // a bare "?" stays
  EXPECT_EQ(upstream_url("http://h/base/", "v1/x", "a=1"), "http://h/base/v1/x?a=1");
}

}  // namespace
}  // namespace kelp_proxy::handler
