// The admin API's router over a real administration service: the guard in front of the table,
// method dispatch, body rules and limits, the answers of each route, and the status stream.
#include "proxy/admin/admin_router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "net/test_support.h"
#include "proxy/admin/admin_stream.h"
#include "proxy/admin/admin_test_fixture.h"

namespace kelp_proxy::admin::router_test {
namespace {

namespace net = boost::asio;
namespace bj = boost::json;
using test_support::AdminFixture;

const std::string kToken(64, 'a');
constexpr std::uint16_t kPort = 8788;
constexpr std::string_view kHost = "127.0.0.1:8788";
constexpr std::string_view kNotice = "This build of Kelp serves no settings pages";

struct Ask {
  std::string method;
  std::string target;
  std::string body;
  std::string content_type = "application/json";
};

struct Got {
  int status = 0;
  HttpResponse response;
  std::string body;
  std::string header(std::string_view name) const { return std::string(response.header(name).value_or("")); }
};

HttpRequest request(const Ask& ask, std::optional<std::string> host = std::string(kHost),
                    std::optional<std::string> authorization = "Bearer " + kToken,
                    std::optional<std::string> origin = std::nullopt) {
  HttpRequest r;
  r.method = ask.method;
  r.target = ask.target;
  if (host) r.headers.push_back({"host", *host});
  if (authorization) r.headers.push_back({"authorization", *authorization});
  if (origin) r.headers.push_back({"origin", *origin});
  if (!ask.content_type.empty()) r.headers.push_back({"content-type", ask.content_type});
  r.body = std::make_unique<FixedBody>(ask.body);
  return r;
}

Got call(const Handler& h, HttpRequest r) {
  Got g;
  g.response = kelp_net::run(h(std::move(r)));
  g.status = g.response.status;
  if (auto* whole = std::get_if<std::string>(&g.response.body)) g.body = *whole;
  return g;
}

class AdminRouter : public ::testing::Test {
 protected:
  AdminFixture a;
  Handler h = router(a.admin, kToken, kPort);
  Got go(const Ask& ask) { return call(h, request(ask)); }
};

TEST_F(AdminRouter, TheGuardTestsHostThenOriginThenTokenAndUnknownPathsNeedOnlyTheHost) {
  struct Case {
    std::string what;
    std::string target;
    std::optional<std::string> host, authorization, origin;
    int status;
    std::string body;
  };
  const std::string bearer = "Bearer " + kToken;
  const std::string host(kHost);
  const Case cases[] = {
      {"all good", "/api/status", host, bearer, std::nullopt, 200, ""},
      {"localhost", "/api/status", "localhost:8788", bearer, std::nullopt, 200, ""},
      {"no port", "/api/status", "127.0.0.1", bearer, std::nullopt, 403, R"({"error":"unexpected Host header"})"},
      {"capitals", "/api/status", "LOCALHOST:8788", bearer, std::nullopt, 403, R"({"error":"unexpected Host header"})"},
      {"no host", "/api/status", std::nullopt, bearer, std::nullopt, 403, R"({"error":"unexpected Host header"})"},
      {"host before token", "/api/status", "evil:8788", "Bearer x", std::nullopt, 403, R"({"error":"unexpected Host header"})"},
      {"own origin", "/api/status", host, bearer, "http://localhost:8788", 200, ""},
      {"null origin", "/api/status", host, bearer, "null", 403, R"({"error":"cross-origin requests are not allowed"})"},
      {"other site", "/api/status", host, bearer, "https://example.com", 403, R"({"error":"cross-origin requests are not allowed"})"},
      {"no token", "/api/status", host, std::nullopt, std::nullopt, 401, R"({"error":"missing or wrong admin token"})"},
      {"lower-case scheme", "/api/status", host, "bearer " + kToken, std::nullopt, 401, R"({"error":"missing or wrong admin token"})"},
      {"token one longer", "/api/status", host, bearer + "a", std::nullopt, 401, R"({"error":"missing or wrong admin token"})"},
      {"token one shorter", "/api/status", host, bearer.substr(0, bearer.size() - 1), std::nullopt, 401, R"({"error":"missing or wrong admin token"})"},
      {"405 only after the guard", "/api/status", host, std::nullopt, std::nullopt, 401, R"({"error":"missing or wrong admin token"})"},
      {"stream without token", "/api/status/stream", host, std::nullopt, std::nullopt, 401, R"({"error":"missing or wrong admin token"})"},
      {"unknown api path, no token", "/api/x", host, std::nullopt, std::nullopt, 404, ""},
      {"schema without name", "/api/schema/", host, std::nullopt, std::nullopt, 404, ""},
      {"schema with a further segment", "/api/schema/config/x", host, std::nullopt, std::nullopt, 404, ""},
      {"unknown path, wrong host", "/api/x", "example.com", std::nullopt, std::nullopt, 403, R"({"error":"unexpected Host header"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string method = c.what == "405 only after the guard" ? "DELETE" : "GET";
    const Got g = call(h, request({method, c.target, "", ""}, c.host, c.authorization, c.origin));
    EXPECT_EQ(g.status, c.status);
    if (c.status == 404) {
      EXPECT_TRUE(g.body.starts_with(kNotice)) << g.body;
      EXPECT_EQ(g.header("content-type"), "text/plain; charset=utf-8");
    } else if (!c.body.empty()) {
      EXPECT_EQ(g.body, c.body);
      EXPECT_EQ(g.header("content-type"), "application/json");
    }
  }
}

TEST_F(AdminRouter, EveryRouteOfTheTableAnswersAndOtherMethodsGet405WithTheirAllowList) {
  struct Case {
    Ask ask;
    int status;
    std::string content_type;
    std::string allow;  // of the path
  };
  const std::string json = "application/json";
  const Case cases[] = {
      {{"GET", "/api/status", ""}, 200, json, "GET,HEAD"},
      {{"GET", "/api/config", ""}, 200, json, "GET,HEAD,PATCH"},
      {{"PATCH", "/api/config", "{}"}, 200, json, "GET,HEAD,PATCH"},
      {{"GET", "/api/rules", ""}, 200, json, "GET,HEAD,PUT"},
      {{"PUT", "/api/rules", "{}"}, 200, json, "GET,HEAD,PUT"},
      {{"POST", "/api/rules/import?replace=false", "allowlist: [kelp]\n", ""}, 200, json, "POST"},
      {{"POST", "/api/rules/dictionary/import", R"({"text":"Acme","format":"text","type":"ORG"})"}, 200, json, "POST"},
      {{"GET", "/api/rules/export", ""}, 200, "text/plain; charset=utf-8", "GET,HEAD"},
      {{"POST", "/api/rules/test", R"({"text":"mail a@example.com"})"}, 200, json, "POST"},
      {{"GET", "/api/activity?limit=5", ""}, 200, json, "GET,HEAD"},
      {{"GET", "/api/activity.csv", ""}, 200, "text/csv; charset=utf-8", "GET,HEAD"},
      {{"GET", "/api/recent-matches", ""}, 200, json, "GET,HEAD"},
      {{"GET", "/api/vault", ""}, 200, json, "GET,HEAD"},
      {{"POST", "/api/vault/clear", ""}, 204, "", "POST"},
      {{"POST", "/api/running", R"({"running":true})"}, 200, json, "POST"},
      {{"GET", "/api/diagnostics", ""}, 200, json, "GET,HEAD"},
      {{"GET", "/api/ner", ""}, 200, json, "GET,HEAD,DELETE"},
      {{"DELETE", "/api/ner", ""}, 200, json, "GET,HEAD,DELETE"},
      {{"GET", "/api/docs", ""}, 200, json, "GET,HEAD,DELETE"},
      {{"DELETE", "/api/docs", ""}, 200, json, "GET,HEAD,DELETE"},
      {{"POST", "/api/docs/read", R"({"data":"aGVsbG8="})"}, 400, json, "POST"},
      {{"GET", "/api/interception", ""}, 200, json, "GET,HEAD"},
      {{"POST", "/api/interception/setup", ""}, 200, json, "POST"},
      {{"POST", "/api/interception/open", ""}, 200, json, "POST"},
      {{"POST", "/api/interception/normal", ""}, 200, json, "POST"},
      {{"POST", "/api/interception/chatgpt/open", ""}, 200, json, "POST"},
      {{"POST", "/api/interception/chatgpt/normal", ""}, 200, json, "POST"},
      {{"POST", "/api/interception/uninstall", ""}, 200, json, "POST"},
      {{"GET", "/api/schema/config", ""}, 200, json, "GET,HEAD"},
      {{"GET", "/api/schema/rules", ""}, 200, json, "GET,HEAD"},
      {{"GET", "/api/schema/policy", ""}, 200, json, "GET,HEAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ask.method + " " + c.ask.target);
    const Got g = go(c.ask);
    EXPECT_EQ(g.status, c.status) << g.body;
    EXPECT_EQ(g.header("content-type"), c.content_type);
    if (c.content_type == json && c.status == 200) {
      EXPECT_TRUE(AdminFixture::json(g.body).is_structured());
    }
    const std::string path = c.ask.target.substr(0, c.ask.target.find('?'));
    const Got refused = go({"OPTIONS", path, ""});
    EXPECT_EQ(refused.status, 405);
    EXPECT_EQ(refused.header("allow"), c.allow);
    EXPECT_EQ(refused.body, "");
  }
  // The downloads start background work that needs the runtime: refused here, but routed.
  EXPECT_EQ(go({"PUT", "/api/docs/download", ""}).header("allow"), "POST");
  EXPECT_EQ(go({"PUT", "/api/ner/download", ""}).header("allow"), "POST");
  EXPECT_EQ(go({"PUT", "/api/verify", ""}).header("allow"), "POST");
  EXPECT_EQ(go({"PUT", "/api/status/stream", ""}).header("allow"), "GET,HEAD");
}

TEST_F(AdminRouter, HeadRunsTheGetRoute) {
  const Got got = go({"GET", "/api/status", ""});
  const Got head = go({"HEAD", "/api/status", ""});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "application/json");
  // The server writes the head only; the route's answer is the GET's.
  EXPECT_EQ(head.body.size(), got.body.size());
}

TEST_F(AdminRouter, RunningTakesOnlyABooleanMemberAndChangesNothingOtherwise) {
  const std::string refused = R"({"error":"expected {\"running\": true|false}"})";
  for (const std::string body : {R"({"running":"true"})", R"({"running":1})", "{}", "[]", "null", "true"}) {
    SCOPED_TRACE(body);
    const Got g = go({"POST", "/api/running", body});
    EXPECT_EQ(g.status, 400);
    EXPECT_EQ(g.body, refused);
    EXPECT_TRUE(a.core->is_running());
  }
  const Got paused = go({"POST", "/api/running", R"({"running":false,"other":1})"});
  EXPECT_EQ(paused.status, 200);
  EXPECT_EQ(AdminFixture::json(paused.body).at("running"), false);
  EXPECT_FALSE(a.core->is_running());
  const Got plain = go({"POST", "/api/running", R"({"running":true})", "text/plain"});
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(plain.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(a.core->is_running());
}

TEST_F(AdminRouter, MalformedBodiesAndQueriesGetPlainTextAnswersAndChangeNothing) {
  const std::string rules_before = a.rules_file();
  struct Case {
    Ask ask;
    int status;
    std::string starts;
  };
  const Case cases[] = {
      {{"PATCH", "/api/config", "{"}, 400, "Failed to parse the request body as JSON: "},
      {{"PUT", "/api/rules", "5"}, 422, "Failed to deserialize the JSON body into the target type: "},
      {{"PUT", "/api/rules", std::string(129, '[') + std::string(129, ']')}, 400, "Failed to parse the request body as JSON: "},
      {{"PUT", "/api/rules", "{}", ""}, 415, "Expected request with `Content-Type: application/json`"},
      {{"POST", "/api/rules/import?replace=true&replace=false", "allowlist: []\n", ""}, 400, "Failed to deserialize query string: "},
      {{"POST", "/api/rules/import", "allowlist: [\"\xff\"]\n", ""}, 400, "Request body didn't contain valid UTF-8: "},
      {{"GET", "/api/activity?limit=x", ""}, 400, "Failed to deserialize query string: "},
      {{"GET", "/api/schema/%FF", ""}, 400, "Invalid URL: Invalid UTF-8 in `name`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ask.method + " " + c.ask.target);
    const Got g = go(c.ask);
    EXPECT_EQ(g.status, c.status);
    EXPECT_TRUE(g.body.starts_with(c.starts)) << g.body;
    EXPECT_EQ(g.header("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(a.rules_file(), rules_before);
}

TEST_F(AdminRouter, BodyLimitsAreTwoMebibytesAndSixtyFourForTheDocumentRead) {
  auto padded = [](std::string json, std::size_t size) { return json + std::string(size - json.size(), ' '); };
  EXPECT_EQ(go({"PUT", "/api/rules", padded("{}", kApiBodyLimit)}).status, 200);
  const Got over = go({"PUT", "/api/rules", padded("{}", kApiBodyLimit + 1)});
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  // 3 MiB is read (and refused as a document, not as a size).
  const Got doc = go({"POST", "/api/docs/read", padded(R"({"data":"aGVsbG8="})", 3 << 20)});
  EXPECT_EQ(doc.status, 400);
  EXPECT_EQ(doc.header("content-type"), "application/json");
  EXPECT_EQ(go({"POST", "/api/docs/read", padded("{}", kDocsReadBodyLimit + 1)}).status, 413);
}

TEST_F(AdminRouter, SchemaNamesAreExactAndUnknownOnesAreEmpty404s) {
  EXPECT_EQ(go({"GET", "/api/schema/config", ""}).status, 200);
  EXPECT_EQ(go({"GET", "/api/schema/%63onfig", ""}).status, 200);  // percent-decoded
  const Got upper = go({"GET", "/api/schema/Config", ""});
  EXPECT_EQ(upper.status, 404);
  EXPECT_EQ(upper.body, "");
  EXPECT_EQ(upper.header("content-type"), "");
}

TEST_F(AdminRouter, ClearingTheVaultAnswers204AndTheVaultShowsNoEntries) {
  const Got cleared = go({"POST", "/api/vault/clear", ""});
  EXPECT_EQ(cleared.status, 204);
  EXPECT_EQ(cleared.body, "");
  const Got vault = go({"GET", "/api/vault", ""});
  EXPECT_EQ(AdminFixture::json(vault.body).at("entries"), 0);
  EXPECT_EQ(AdminFixture::json(go({"GET", "/api/status", ""}).body).at("vault"), AdminFixture::json(vault.body));
}

// An interception action whose task dies.
class ThrowingDesktop final : public DesktopControl {
 public:
  kelp::expected<void, kelp_intercept::Error> setup() override { throw std::runtime_error("the tool crashed"); }
  kelp_intercept::CaStatus status() override { return {}; }
  kelp::expected<void, kelp_intercept::Error> uninstall() override { return {}; }
  kelp::expected<bool, kelp_intercept::Error> covers_chatgpt() override { return false; }
  kelp::expected<void, kelp_intercept::Error> open(std::string_view, std::optional<std::uint16_t>) override { return {}; }
  void begin_capture(std::string_view) override {}
  void end_capture() override {}
  std::optional<std::filesystem::path> capture_dir() override { return std::nullopt; }
};

TEST(AdminRouterBlocking, AFailedInterceptionTaskAnswers500AndTheRouterServesOn) {
  AdminOptions options;
  options.desktop = std::make_shared<ThrowingDesktop>();
  AdminFixture a(kelp_proxy::test_support::CoreFixture::settings(), std::nullopt, std::move(options));
  const Handler h = router(a.admin, kToken, kPort);
  const Got failed = call(h, request({"POST", "/api/interception/setup", ""}));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.header("content-type"), "application/json");
  EXPECT_NE(failed.body.find("the tool crashed"), std::string::npos) << failed.body;
  EXPECT_EQ(call(h, request({"GET", "/api/status", ""})).status, 200);
}

// ---- the status stream ----

using Piece = kelp::expected<std::optional<std::string>, std::string>;

net::awaitable<std::string> next_piece(BodyStream& s) {
  Piece p = co_await s.next();
  co_return p && *p ? **p : std::string("<end>");
}

bj::value event_json(const std::string& piece) {
  EXPECT_TRUE(piece.starts_with("data: ") && piece.ends_with("\n\n")) << piece;
  return AdminFixture::json(std::string_view(piece).substr(6, piece.size() - 8));
}

TEST(AdminStream, FirstEventAtOnceThenOneNewestEventPerBurstAndKeepAlivesWhenIdle) {
  AdminFixture a;
  // The stream lives and dies on the loop it waits on, as on a connection.
  kelp_net::run([&]() -> net::awaitable<void> {
    HttpResponse r = status_stream(a.admin, StreamTiming{std::chrono::milliseconds(150), std::chrono::milliseconds(20)});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    EXPECT_EQ(r.header("cache-control"), "no-cache");
    BodyStream& s = *std::get<std::unique_ptr<BodyStream>>(r.body);
    const bj::value first = event_json(co_await next_piece(s));
    EXPECT_EQ(first.at("requests_today"), 0);
    EXPECT_EQ(first.at("running"), true);
    // Ten updates while nobody reads: one event with the final state, then quiet.
    for (int i = 0; i < 10; ++i) a.core->stats.update([](StatusSnapshot& st) { ++st.requests_today; });
    EXPECT_EQ(event_json(co_await next_piece(s)).at("requests_today"), 10);
    EXPECT_EQ(co_await next_piece(s), ":\n\n");
    // A change while the stream waits wakes it.
    auto ex = co_await net::this_coro::executor;
    net::co_spawn(ex, [&]() -> net::awaitable<void> {
      net::steady_timer t(ex, std::chrono::milliseconds(30));
      co_await t.async_wait(net::use_awaitable);
      a.admin->set_running(false);
    }, net::detached);
    EXPECT_EQ(event_json(co_await next_piece(s)).at("running"), false);
    EXPECT_EQ(co_await next_piece(s), ":\n\n");
  }());
}

// A change right after an event waits for the gap to pass before it goes out.
TEST(AdminStream, AChangeRightAfterAnEventWaitsForTheGap) {
  struct Case {
    const char* name;
    std::chrono::milliseconds gap;
    bool sent;  // the second event is out once the loop has done what it can at once
  };
  for (const Case& c : {Case{"no gap", std::chrono::milliseconds(0), true},
                        Case{"an hour's gap", std::chrono::hours(1), false}}) {
    SCOPED_TRACE(c.name);
    AdminFixture a;
    net::io_context loop;
    HttpResponse r = status_stream(a.admin, StreamTiming{std::chrono::hours(1), std::chrono::milliseconds(0), c.gap});
    BodyStream& s = *std::get<std::unique_ptr<BodyStream>>(r.body);
    std::vector<std::string> got;
    auto read = [&]() -> net::awaitable<void> { got.push_back(co_await next_piece(s)); };
    net::co_spawn(loop, read(), net::detached);
    loop.poll();
    ASSERT_EQ(got.size(), 1u);  // the first: at once
    a.core->stats.update([](StatusSnapshot& st) { ++st.requests_today; });
    net::co_spawn(loop, read(), net::detached);
    // A zero timer is due at once: a few rounds of what is ready now run it.
    for (int i = 0; i < 50; ++i) {
      loop.restart();
      loop.poll();
    }
    ASSERT_EQ(got.size(), c.sent ? 2u : 1u);
    if (c.sent) {
      EXPECT_EQ(event_json(got[1]).at("requests_today"), 1);
    }
  }
}

}  // namespace
}  // namespace kelp_proxy::admin::router_test
