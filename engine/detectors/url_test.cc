#include "engine/detectors/url.h"

#include <gtest/gtest.h>

#include "engine/detectors/detector_testing.h"

namespace kelp_engine::detect::url {
namespace {

using testing::expected;
using testing::found;

TEST(Url, FindsWebAddresses) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"end of a sentence", "See https://example.com/a/b.", {"https://example.com/a/b"}},
      {"in parentheses", "(see http://example.com/x)", {"http://example.com/x"}},
      {"balanced parentheses in the path", "https://en.wikipedia.org/wiki/Kelp_(alga)",
       {"https://en.wikipedia.org/wiki/Kelp_(alga)"}},
      {"balanced path inside parentheses", "(https://w.org/a_(b))", {"https://w.org/a_(b)"}},
      {"punctuation and bracket, pass after pass", "[http://ex.com/x?].", {"http://ex.com/x"}},
      {"eight bytes are too short", "http://a", {}},
      {"nine bytes suffice", "http://ab", {"http://ab"}},
      {"upper-case scheme", "HTTPS://EXAMPLE.COM/Q", {"HTTPS://EXAMPLE.COM/Q"}},
      {"ends at a quote", "href=\"https://example.com/p\">", {"https://example.com/p"}},
      {"localhost", "http://localhost:8080/x", {}},
      {"localhost in capitals", "http://LOCALHOST/x", {}},
      {"under .localhost", "http://app.dev.localhost/x", {}},
      {"loopback v4 with port", "http://127.0.0.1:3000/", {}},
      {"loopback v4", "http://127.0.0.1", {}},
      {"loopback v6", "http://[::1]:80/x", {}},
      {"private v4 is reported", "http://192.168.1.10/admin", {"http://192.168.1.10/admin"}},
      {"user information", "https://bob:pw@localhost.example.com:8443/p", {"https://bob:pw@localhost.example.com:8443/p"}},
      {"judged by the host after the last @", "https://evil.com@localhost/x", {}},
      {"word before the scheme", "xhttp://example.com", {}},
      {"no scheme", "example.com/path", {}},
      {"ftp is not a web address", "ftp://example.com/file", {}},
      {"two in a row", "http://a.io/1 https://b.io/2", {"http://a.io/1", "https://b.io/2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found(Url(), c.text), expected("URL", c.text, c.want));
  }
}

TEST(Url, Host) {
  EXPECT_EQ(host("https://u:p@h.example:1/x?y#z"), "h.example");
  EXPECT_EQ(host("http://[fe80::1%25en0]:80/"), "fe80::1%25en0");
  EXPECT_EQ(host("http://[::1"), "::1");
  EXPECT_EQ(trimmed_end("http://x.io/a)))"), 13u);
}

}  // namespace
}  // namespace kelp_engine::detect::url
