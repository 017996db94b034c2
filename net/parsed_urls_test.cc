#include "net/parsed_urls.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "net/engine.h"

namespace kelp_net::detail {
namespace {

// The address libcurl sends to and reports: the parsed handle's whole URL.
std::string whole(const ParsedUrl& u) {
  char* text = nullptr;
  EXPECT_EQ(curl_url_get(u.handle, CURLUPART_URL, &text, 0), CURLUE_OK);
  std::string out = text ? text : "";
  curl_free(text);
  return out;
}

TEST(ParsedUrls, ParseAsLibcurlParsesUrlText) {
  ensure_curl();
  struct Case {
    const char* url;
    bool parses;
    bool web;
    bool https;
    const char* whole;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1/chat?x=1", true, true, false, "http://127.0.0.1:8080/v1/chat?x=1"},
      {"HTTPS://Example.com/a/../b", true, true, true, "https://Example.com/b"},
      {"example.com/path", true, true, false, "http://example.com/path"},  // no scheme: guessed
      {"ftp://example.com/file", true, false, false, "ftp://example.com/file"},
      {"gopher://example.com/", true, false, false, "gopher://example.com/"},  // not one libcurl speaks here
      {"http://exa mple.com/", false, false, false, ""},
      {"", false, false, false, ""},
  };
  ParsedUrls urls;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = urls.get(c.url);
    ASSERT_EQ(got != nullptr, c.parses);
    if (!got) continue;
    EXPECT_EQ(got->web, c.web);
    EXPECT_EQ(got->https, c.https);
    EXPECT_EQ(whole(*got), c.whole);
  }
}

TEST(ParsedUrls, OneParseEachWhileKeptAndHeldPastTheirDrop) {
  ensure_curl();
  ParsedUrls urls;
  auto first = urls.get("http://127.0.0.1/first");
  ASSERT_TRUE(first);
  EXPECT_EQ(urls.get("http://127.0.0.1/first"), first);
  for (std::size_t i = 0; i < ParsedUrls::kMaxKept; ++i) ASSERT_TRUE(urls.get("http://127.0.0.1/" + std::to_string(i)));
  auto again = urls.get("http://127.0.0.1/first");
  ASSERT_TRUE(again);
  EXPECT_NE(again, first);  // dropped from the set, parsed anew
  EXPECT_EQ(whole(*first), "http://127.0.0.1/first");  // still whole for whoever holds it
}

}  // namespace
}  // namespace kelp_net::detail
