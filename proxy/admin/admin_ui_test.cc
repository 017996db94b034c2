// The settings pages this build carries, served from the packed assets: every file comes back
// byte for byte (decoded, or as Brotli when accepted), page addresses load index.html, and
// everything else is the plain notice.
#include "proxy/admin/admin_ui.h"

#include <gtest/gtest.h>

#include "net/test_support.h"
#include "testing/sha256.h"

namespace kelp_proxy::admin::ui_test {
namespace {

HttpResponse get(const Handler& pages, std::string method, std::string target, std::string accept = "") {
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  if (!accept.empty()) r.headers.push_back({"accept-encoding", accept});
  r.body = std::make_unique<FixedBody>("");
  return kelp_net::run(pages(std::move(r)));
}

std::string body(const HttpResponse& r) { return std::get<std::string>(r.body); }

class BuiltPages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ui_assets::all().empty()) GTEST_SKIP() << "this build carries no front-end";
  }
  Handler pages = built_ui_pages();
};

TEST_F(BuiltPages, EveryFileComesBackWhole_DecodedOrAsBrotli) {
  for (const ui_assets::Asset& a : ui_assets::all()) {
    SCOPED_TRACE(std::string(a.path));
    const HttpResponse plain = get(pages, "GET", "/" + std::string(a.path), "gzip, br;q=0");
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.header("content-encoding"), std::nullopt);
    EXPECT_EQ(kelp_testing::sha256_hex(body(plain)), a.sha256);
    EXPECT_EQ(plain.header("content-type"), a.type);
    EXPECT_EQ(plain.header("cache-control"), a.immutable ? "public, max-age=31536000, immutable" : "no-cache");
    EXPECT_EQ(plain.header("referrer-policy"), "no-referrer");
    EXPECT_EQ(plain.header("content-security-policy"), ui_assets::csp());
    const HttpResponse packed = get(pages, "GET", "/" + std::string(a.path), "gzip, br");
    EXPECT_EQ(packed.header("content-encoding"), "br");
    EXPECT_EQ(body(packed), a.brotli);
  }
}

TEST_F(BuiltPages, PageAddressesLoadTheAppAndTheRestIsTheNotice) {
  const std::string index = body(get(pages, "GET", "/index.html"));
  struct Case {
    std::string method, target;
    int status;
    bool is_index;
  };
  const Case cases[] = {
      {"GET", "/", 200, true},
      {"GET", "/?token=abc", 200, true},
      {"GET", "/rules", 200, true},
      {"HEAD", "/activity/today", 200, true},
      {"GET", "/assets/none.js", 200, true},
      {"POST", "/rules", 404, false},
      {"GET", "/api", 404, false},
      {"GET", "/api/unknown", 404, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const HttpResponse r = get(pages, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.is_index) {
      EXPECT_EQ(body(r), index);
      EXPECT_EQ(r.header("cache-control"), "no-cache");
    } else {
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(NoPages, EveryPathIsTheNotice) {
  const Handler pages = ui_pages({}, "");
  for (const std::string target : {"/", "/rules", "/index.html"}) {
    const HttpResponse r = get(pages, "GET", target);
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(body(r).starts_with("This build of Kelp serves no settings pages")) << body(r);
  }
}

}  // namespace
}  // namespace kelp_proxy::admin::ui_test
