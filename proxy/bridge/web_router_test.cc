#include "proxy/bridge/web_router.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <string>

#include "proxy/bridge/web_testing.h"

namespace kelp_proxy::web {
namespace {

using bridge_testing::body_of;
namespace bj = boost::json;

class WebRouterTest : public web_testing::WebRoutesTest {
 protected:
  std::optional<std::int64_t> last_seen() const { return core_->stats.snapshot().channels.extension.last_seen_ms; }
};

TEST_F(WebRouterTest, TheGuardRefusesBeforeAnythingElse) {
  start();
  const std::string t = token();
  struct Case {
    const char* what;
    Headers headers;
    int status;
    std::string error;
  } cases[] = {
      {"an Origin with a good token", {{"origin", "chrome-extension://x"}, {"authorization", "Bearer " + t}}, 403,
       "Browser requests are not accepted by Kelp."},
      {"an empty Origin", {{"origin", ""}, {"authorization", "Bearer " + t}}, 403,
       "Browser requests are not accepted by Kelp."},
      {"no Authorization", {}, 401, "missing or wrong admin token"},
      {"scheme in lower case", {{"authorization", "bearer " + t}}, 401, "missing or wrong admin token"},
      {"two spaces", {{"authorization", "Bearer  " + t}}, 401, "missing or wrong admin token"},
      {"one byte short", {{"authorization", "Bearer " + t.substr(1)}}, 401, "missing or wrong admin token"},
      {"one byte more", {{"authorization", "Bearer " + t + "0"}}, 401, "missing or wrong admin token"},
      {"another scheme", {{"authorization", "Basic " + t}}, 401, "missing or wrong admin token"},
      {"non-ASCII after the token", {{"authorization", "Bearer " + t + "\xc3\xa9"}}, 401, "missing or wrong admin token"},
      {"the token", {{"authorization", "Bearer " + t}}, 200, ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpResponse r = send("GET", "/_kelp/web/status", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(body_of(r), bj::serialize(bj::object{{"error", c.error}}));
      EXPECT_EQ(r.header("content-type"), "application/json");
    }
  }
}

TEST_F(WebRouterTest, WithoutATokenEveryRequestGets503Not401) {
  std::filesystem::create_directories(fx_.paths.data_dir / "admin.token");  // cannot be read
  start();
  const HttpResponse r = send("GET", "/_kelp/web/status", {});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(body_of(r), R"({"error":"Kelp has no admin token."})");
}

TEST_F(WebRouterTest, ATokenFileReplacedWhileRunningIsAccepted) {
  start();
  const std::string fresh(40, 'f');
  std::filesystem::remove(fx_.paths.data_dir / "admin.token");
  kelp_testing::write_file(fx_.paths.data_dir / "admin.token", fresh);
  EXPECT_EQ(send("GET", "/_kelp/web/status", {{"authorization", "Bearer " + fresh}}).status, 200);
}

TEST_F(WebRouterTest, StatusTellsTheConfigurationAndMarksTheExtensionSeen) {
  kelp_config::Settings s = test_support::CoreFixture::settings();
  s.behavior.mode = kelp_config::Mode::audit;
  s.behavior.fail_closed = false;
  s.web.chatgpt_com = false;
  s.interception.capture = true;
  s.documents.max_mb = 10;
  start(s);
  EXPECT_FALSE(last_seen());
  const HttpResponse r = send("GET", "/_kelp/web/status", authorized());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  const bj::object v = bj::parse(body_of(r)).as_object();
  std::vector<std::string> keys;
  for (const auto& m : v) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "running", "mode", "fail_closed", "sites", "capture", "documents"}));
  EXPECT_EQ(v.at("version"), "0.1.34");
  EXPECT_EQ(v.at("running"), true);
  EXPECT_EQ(v.at("mode"), "audit");
  EXPECT_EQ(v.at("fail_closed"), false);
  EXPECT_EQ(bj::serialize(v.at("sites")), R"({"claude.ai":true,"chatgpt.com":false})");
  EXPECT_EQ(v.at("capture"), true);
  const bj::object& d = v.at("documents").as_object();
  EXPECT_EQ(d.at("max_mb"), 10);
  const bj::array& formats = d.at("formats").as_array();
  ASSERT_EQ(formats.size(), 7u);
  EXPECT_EQ(bj::serialize(formats[0].as_object().at("id")), R"("pdf")");
  EXPECT_EQ(formats[0].as_object().at("group"), "documents");
  for (const auto& f : formats) {
    if (f.as_object().at("id") == "xlsx") {
      EXPECT_EQ(f.as_object().at("group"), "spreadsheets");
    }
  }
  EXPECT_EQ(formats[6].as_object().at("id"), "code");
  EXPECT_EQ(formats[6].as_object().at("guard"), false);
  EXPECT_TRUE(last_seen());
}

TEST_F(WebRouterTest, DocumentsOffTurnsEveryTypeOffButKeepsItsGuard) {
  kelp_config::Settings s = test_support::CoreFixture::settings();
  s.documents.enabled = false;
  start(s);
  const bj::object d = documents::view(*core_);
  EXPECT_EQ(d.at("enabled"), false);
  for (const auto& f : d.at("formats").as_array()) {
    const bj::object& o = f.as_object();
    EXPECT_EQ(o.at("enabled"), false) << o.at("id");
    const bool document_kind = o.at("id") == "pdf" || o.at("id") == "docx" || o.at("id") == "xlsx" || o.at("id") == "pptx";
    EXPECT_EQ(o.at("guard").as_bool(), document_kind) << o.at("id");
  }
}

TEST_F(WebRouterTest, TheReportedDocumentSizeIsWhatARequestCanCarry) {
  kelp_config::Settings s = test_support::CoreFixture::settings();
  s.documents.max_mb = 1024;
  start(s);
  EXPECT_EQ(documents::view(*core_).at("max_mb"), kMaxDocumentMb);
  // Its base64 form fits the body limit with room for the request's other members.
  const std::size_t base64 = (std::size_t{kMaxDocumentMb} << 20) / 3 * 4 + 4;
  EXPECT_LT(base64 + 4096, kBodyLimit);
}

TEST_F(WebRouterTest, AnExtensionVersionOfDigitsAndDotsIsKept) {
  start();
  struct Case {
    std::string body;
    std::optional<std::string> version;  // afterwards
  } cases[] = {
      {R"({"extension":"1.4.2-beta"})", std::nullopt},
      {R"({"extension":""})", std::nullopt},
      {R"({"extension":")" + std::string(33, '1') + R"("})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {R"({"extension":"1.4.2"})", "1.4.2"},
      {R"({"extension":")" + std::string(32, '1') + R"("})", std::string(32, '1')},
      {R"({"extension":"2.0","more":[1]})", "2.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpResponse r = send("POST", "/_kelp/web/status", authorized({{"content-type", "application/json"}}), c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(core_->stats.snapshot().extension_version, c.version);
    EXPECT_TRUE(bj::parse(body_of(r)).as_object().contains("documents"));
  }
}

TEST_F(WebRouterTest, MalformedStatusAsksAreRefusedWithoutMarkingTheExtensionSeen) {
  start();
  struct Case {
    const char* what;
    std::string type;
    std::string body;
    int status;
  } cases[] = {
      {"not JSON by its type", "text/plain", R"({"extension":"1.4.2"})", 415},
      {"broken JSON", "application/json", "{", 400},
      {"extension not a string", "application/json", R"({"extension":142})", 422},
      {"extension repeated", "application/json", R"({"extension":"1","extension":"2"})", 422},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpResponse r = send("POST", "/_kelp/web/status", authorized({{"content-type", c.type}}), c.body);
    EXPECT_EQ(r.status, c.status) << body_of(r);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_FALSE(last_seen());
  EXPECT_FALSE(core_->stats.snapshot().extension_version);
}

TEST_F(WebRouterTest, BodiesUpTo64MiBAreRead) {
  start();
  std::string body = R"({"extension":"1.2"})";
  body.resize(kBodyLimit, ' ');
  EXPECT_EQ(send("POST", "/_kelp/web/status", authorized({{"content-type", "application/json"}}), body).status, 200);
  body.push_back(' ');
  EXPECT_EQ(send("POST", "/_kelp/web/status", authorized({{"content-type", "application/json"}}), body).status, 413);
}

TEST_F(WebRouterTest, OtherMethodsGet405OnlyAfterTheGuard) {
  start();
  const HttpResponse r = send("DELETE", "/_kelp/web/status", authorized());
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("allow"), "GET,POST");
  EXPECT_EQ(send("DELETE", "/_kelp/web/status", {}).status, 401);
  for (const char* route : {"request", "response", "observe", "page-data", "document"}) {
    SCOPED_TRACE(route);
    const HttpResponse get = send("GET", std::string(kPrefix) + route, authorized());
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.header("allow"), "POST");
    EXPECT_EQ(send("GET", std::string(kPrefix) + route, {}).status, 401);
    // Not JSON by its type: refused before the body is read, the extension not marked seen.
    EXPECT_EQ(send("POST", std::string(kPrefix) + route, authorized({{"content-type", "text/plain"}}), "{}").status, 415);
  }
  EXPECT_FALSE(last_seen());
}

}  // namespace
}  // namespace kelp_proxy::web
