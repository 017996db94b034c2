#include "net/environment_proxies.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kelp_net::detail {
namespace {

TEST(EnvironmentProxies, PicksWhatLibcurlPicksForEachScheme) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    EnvironmentProxies want;
  };
  const Case cases[] = {
      {"nothing set", {}, {"", "", ""}},
      {"per scheme", {{"http_proxy", "h"}, {"https_proxy", "s"}}, {"h", "s", ""}},
      {"HTTP_PROXY is never read", {{"HTTP_PROXY", "h"}}, {"", "", ""}},
      {"upper-case https", {{"HTTPS_PROXY", "S"}}, {"", "S", ""}},
      {"lower case first", {{"https_proxy", "s"}, {"HTTPS_PROXY", "S"}}, {"", "s", ""}},
      {"an empty one counts as unset", {{"https_proxy", ""}, {"HTTPS_PROXY", "S"}}, {"", "S", ""}},
      {"all_proxy for the rest", {{"https_proxy", "s"}, {"all_proxy", "a"}}, {"a", "s", ""}},
      {"all_proxy before ALL_PROXY", {{"all_proxy", "a"}, {"ALL_PROXY", "A"}}, {"a", "a", ""}},
      {"ALL_PROXY last", {{"HTTP_PROXY", "h"}, {"ALL_PROXY", "A"}}, {"A", "A", ""}},
      {"no_proxy before NO_PROXY", {{"no_proxy", "n"}, {"NO_PROXY", "N"}}, {"", "", "n"}},
      {"an empty no_proxy", {{"no_proxy", ""}, {"NO_PROXY", "N"}}, {"", "", "N"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EnvironmentProxies got = EnvironmentProxies::read([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got.http, c.want.http);
    EXPECT_EQ(got.https, c.want.https);
    EXPECT_EQ(got.no_proxy, c.want.no_proxy);
  }
}

}  // namespace
}  // namespace kelp_net::detail
