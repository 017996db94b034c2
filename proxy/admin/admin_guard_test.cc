// The admin API's guard: Host first, then Origin, then the bearer token; and the error answers.
#include "proxy/admin/admin_guard.h"

#include <gtest/gtest.h>

#include "net/test_support.h"
#include "text/json.h"

namespace kelp_proxy::admin {
namespace {

const std::string kToken(64, 'a');

HttpRequest request(std::optional<std::string> host, std::optional<std::string> origin,
                    std::optional<std::string> authorization) {
  HttpRequest r;
  r.method = "GET";
  r.target = "/api/status";
  if (host) r.headers.push_back({"host", *host});
  if (origin) r.headers.push_back({"origin", *origin});
  if (authorization) r.headers.push_back({"authorization", *authorization});
  return r;
}

TEST(AdminGuard, HostThenOriginThenToken) {
  const Guard g(kToken, 8788);
  const std::string bearer = "Bearer " + kToken;
  struct Case {
    std::optional<std::string> host, origin, authorization;
    int status;  // 0: passes
    const char* error;
  };
  const Case cases[] = {
      {"127.0.0.1:8788", std::nullopt, bearer, 0, ""},
      {"localhost:8788", "http://localhost:8788", bearer, 0, ""},
      {"[::1]:8788", "http://[::1]:8788", bearer, 0, ""},
      {"127.0.0.1", std::nullopt, bearer, 403, "unexpected Host header"},
      {"LOCALHOST:8788", std::nullopt, bearer, 403, "unexpected Host header"},
      {std::nullopt, std::nullopt, bearer, 403, "unexpected Host header"},
      {"127.0.0.1:8788\x01", std::nullopt, bearer, 403, "unexpected Host header"},
      {"evil.example:8788", std::nullopt, "Bearer wrong", 403, "unexpected Host header"},  // Host first
      {"127.0.0.1:8788", "null", bearer, 403, "cross-origin requests are not allowed"},
      {"127.0.0.1:8788", "http://evil.example", bearer, 403, "cross-origin requests are not allowed"},
      {"127.0.0.1:8788", std::nullopt, "bearer " + kToken, 401, "missing or wrong admin token"},
      {"127.0.0.1:8788", std::nullopt, bearer.substr(0, bearer.size() - 1), 401, "missing or wrong admin token"},
      {"127.0.0.1:8788", std::nullopt, bearer + "a", 401, "missing or wrong admin token"},
      {"127.0.0.1:8788", std::nullopt, "Bearer " + std::string(63, 'a') + "b", 401, "missing or wrong admin token"},
      {"127.0.0.1:8788", std::nullopt, std::nullopt, 401, "missing or wrong admin token"},
      {"127.0.0.1:8788", std::nullopt, "Bearer ", 401, "missing or wrong admin token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.value_or("(no host)") + " " + c.origin.value_or("(no origin)") + " " +
                 c.authorization.value_or("(no token)"));
    auto refused = g.refuse(request(c.host, c.origin, c.authorization));
    if (c.status == 0) {
      EXPECT_FALSE(refused);
      continue;
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, c.status);
    EXPECT_EQ(refused->header("content-type"), "application/json");
    EXPECT_EQ(std::get<std::string>(refused->body), std::string(R"({"error":")") + c.error + "\"}");
  }
  // The settings pages test the Host alone.
  EXPECT_FALSE(g.refuse_host(request("localhost:8788", "null", std::nullopt)));
  EXPECT_EQ(g.refuse_host(request("localhost:8789", std::nullopt, bearer))->status, 403);
}

TEST(AdminGuard, MiddlewareRunsTheRouteOnlyWhenAllowed) {
  auto guard = std::make_shared<const Guard>(kToken, 8788);
  int ran = 0;
  Handler route = [&](HttpRequest) -> boost::asio::awaitable<HttpResponse> {
    ++ran;
    co_return HttpResponse::whole(200, "text/plain", "ok");
  };
  const Handler api = check(guard, route);
  const Handler pages = check_host(guard, [](HttpRequest) -> boost::asio::awaitable<HttpResponse> { co_return ui_fallback(); });
  EXPECT_EQ(kelp_net::run(api(request("127.0.0.1:8788", std::nullopt, "Bearer " + kToken))).status, 200);
  EXPECT_EQ(kelp_net::run(api(request("127.0.0.1:8788", std::nullopt, std::nullopt))).status, 401);
  EXPECT_EQ(ran, 1);
  const HttpResponse page = kelp_net::run(pages(request("127.0.0.1:8788", std::nullopt, std::nullopt)));
  EXPECT_EQ(page.status, 404);
  EXPECT_EQ(page.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(kelp_net::run(pages(request("127.0.0.2:8788", std::nullopt, std::nullopt))).status, 403);
}

TEST(AdminGuard, ErrorKindsToStatuses) {
  const std::pair<AdminError, int> cases[] = {
      {AdminError::config(kelp_config::ConfigError::locked("behavior.mode")), 409},
      {AdminError::config(kelp_config::ConfigError::invalid("bad")), 400},
      {AdminError::bad_request("no"), 400},
      {AdminError::internal("database: disk I/O error"), 500},
  };
  for (const auto& [error, status] : cases) {
    const HttpResponse r = answer(error);
    EXPECT_EQ(r.status, status) << error.message();
    EXPECT_EQ(std::get<std::string>(r.body), kelp_text::json::write(boost::json::object{{"error", error.message()}}));
  }
  EXPECT_EQ(std::get<std::string>(answer(cases[0].first).body), R"({"error":"behavior.mode is locked by the managed policy"})");
}

}  // namespace
}  // namespace kelp_proxy::admin
