#include "proxy/gateway/guard.h"

#include <gtest/gtest.h>

#include "net/test_support.h"

namespace kelp_proxy {
namespace {

constexpr std::string_view kHostRefusal =
    R"({"error":{"message":"Unexpected Host header.","type":"invalid_request_error","param":null,"code":null}})";
constexpr std::string_view kBrowserRefusal =
    R"({"error":{"message":"Browser requests are not accepted by Kelp.","type":"invalid_request_error","param":null,"code":null}})";

struct Guarded {
  GatewayGuard g = GatewayGuard::for_port(8787, true);
  int routed = 0;

  HttpResponse send(std::string method, Headers headers) {
    HttpRequest r;
    r.method = std::move(method);
    r.target = "/healthz";
    r.headers = std::move(headers);
    Handler next = [this](HttpRequest) -> boost::asio::awaitable<HttpResponse> {
      ++routed;
      HttpResponse out = HttpResponse::whole(200, "text/plain", "ok");
      out.headers.push_back({"vary", "accept"});
      out.headers.push_back({"access-control-allow-origin", "*"});
      co_return out;
    };
    return kelp_net::run(guard(g, std::move(r), next));
  }
};

const std::string& body_of(const HttpResponse& r) { return std::get<std::string>(r.body); }

TEST(Guard, HostMustBeOneOfTheThreeLoopbackNamesWithThePortExactly) {
  struct Case {
    std::optional<std::string> host;
    bool passes;
  };
  const Case cases[] = {
      {"127.0.0.1:8787", true}, {"localhost:8787", true},  {"[::1]:8787", true},       {"LOCALHOST:8787", false},
      {"localhost", false},     {"localhost:80", false},   {"127.0.0.1:8787 ", false}, {"evil.example:8787", false},
      {"127.0.0.1:8788", false}, {"localhost:8787\x7f", false}, {std::nullopt, false},
  };
  for (const Case& c : cases) {
    Guarded t;
    Headers h;
    if (c.host) h.push_back({"host", *c.host});
    HttpResponse r = t.send("GET", h);
    EXPECT_EQ(t.routed, c.passes ? 1 : 0) << c.host.value_or("(none)");
    if (!c.passes) {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(body_of(r), kHostRefusal);
      EXPECT_EQ(r.headers, (Headers{{"content-type", "application/json"}}));
    }
  }
}

TEST(Guard, WithoutTheHostCheckAnyHostPasses) {
  for (std::optional<std::string> host : {std::optional<std::string>("evil.example"), std::optional<std::string>()}) {
    Guarded t;
    t.g = GatewayGuard::for_port(8787, false);
    Headers h;
    if (host) h.push_back({"host", *host});
    EXPECT_EQ(t.send("GET", h).status, 200);
  }
}

TEST(Guard, TheHostTestComesBeforeTheOriginTest) {
  Guarded t;
  HttpResponse r = t.send("GET", {{"host", "evil:8787"}, {"origin", "https://evil.example"}});
  EXPECT_EQ(body_of(r), kHostRefusal);
}

TEST(Guard, OriginsOfPagesAndExtensionsAreRefusedAppOriginsPass) {
  struct Case {
    std::string origin;
    bool app;
  };
  const Case cases[] = {
      {"null", false},
      {"http://localhost:3000", false},
      {"https://claude.ai", false},
      {"HTTPS://claude.ai", false},
      {"ws://x", false},
      {"file://", false},
      {"about://blank", false},
      {"chrome-extension://abcdef", false},
      {"moz-extension://abcdef", false},
      {"x-extension://a", false},  // short, but still ends in -extension
      {"tauri://localhost", true},
      {"TAURI://localhost", true},
      {"kelp+app.1://x", true},
      {"tauri://", false},
      {"1app://x", false},
      {"://x", false},
      {"t\xc3\xa4uri://x", false},
      {std::string("tauri://\xff"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_app_origin(c.origin), c.app) << c.origin;
    Guarded t;
    HttpResponse r = t.send("GET", {{"host", "localhost:8787"}, {"origin", c.origin}});
    EXPECT_EQ(t.routed, c.app ? 1 : 0) << c.origin;
    if (!c.app) {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(body_of(r), kBrowserRefusal);
      EXPECT_FALSE(r.header("access-control-allow-origin"));
    }
  }
}

TEST(Guard, AnAppOriginsAnswerCarriesTheCorsHeaders) {
  Guarded t;
  HttpResponse r = t.send("GET", {{"host", "localhost:8787"}, {"origin", "tauri://localhost"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers, (Headers{{"content-type", "text/plain"},
                                {"vary", "accept"},
                                {"access-control-allow-origin", "tauri://localhost"},
                                {"access-control-expose-headers", "*"},
                                {"vary", "origin"}}));
}

TEST(Guard, PreflightOfAnAppOriginIsAnsweredByTheGuard) {
  Guarded t;
  HttpResponse r = t.send("OPTIONS", {{"host", "localhost:8787"},
                                      {"origin", "tauri://localhost"},
                                      {"access-control-request-method", "POST"},
                                      {"access-control-request-headers", "content-type, x-api-key"},
                                      {"access-control-request-private-network", "true"}});
  EXPECT_EQ(t.routed, 0);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(body_of(r), "");
  EXPECT_EQ(r.headers, (Headers{{"access-control-allow-origin", "tauri://localhost"},
                                {"access-control-allow-methods", "GET, POST, OPTIONS"},
                                {"access-control-allow-headers", "content-type, x-api-key"},
                                {"access-control-allow-private-network", "true"},
                                {"access-control-max-age", "600"},
                                {"vary", "origin"}}));

  Guarded bare;
  HttpResponse b = bare.send("OPTIONS", {{"host", "localhost:8787"},
                                         {"origin", "tauri://localhost"},
                                         {"access-control-request-method", "GET"}});
  EXPECT_FALSE(b.header("access-control-allow-headers"));
  EXPECT_FALSE(b.header("access-control-allow-private-network"));

  // Without the request-method field it is an ordinary request.
  Guarded plain;
  plain.send("OPTIONS", {{"host", "localhost:8787"}, {"origin", "tauri://localhost"}});
  EXPECT_EQ(plain.routed, 1);
}

}  // namespace
}  // namespace kelp_proxy
