#include "proxy/gateway/router.h"

#include "proxy/core/core.h"
#include "proxy/gateway/handler.h"

namespace kelp_proxy {

namespace {

constexpr std::string_view kAnthropic = "/anthropic/";
constexpr std::string_view kOpenAi = "/openai/";

HttpResponse healthz(const HttpRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") return HttpResponse::whole(405, "", "");
  return HttpResponse::whole(200, "text/plain; charset=utf-8", "ok");
}

// Every path but the two providers' prefixes.
boost::asio::awaitable<HttpResponse> other_path(std::shared_ptr<const std::vector<Route>> extra, HttpRequest request) {
  const std::string_view path = request.path();
  if (path == "/healthz") co_return healthz(request);
  for (const Route& r : *extra)
    if (path == r.path) co_return co_await r.handler(std::move(request));
  co_return HttpResponse::whole(404, "", "");
}

}  // namespace

// The routing steps hand on the road they choose rather than await it in a coroutine of their
// own: each such step would cost every request a frame and a resumption.
Handler proxy_router(std::shared_ptr<Core> core, std::uint16_t port, std::vector<Route> routes) {
  const GatewayGuard g = GatewayGuard::for_port(port, !core->start_settings().proxy.allow_non_loopback);
  auto extra = std::make_shared<const std::vector<Route>>(std::move(routes));
  Handler road = [core, extra](HttpRequest request) -> boost::asio::awaitable<HttpResponse> {
    const std::string_view path = request.path();
    for (const auto& [prefix, provider] : {std::pair{kAnthropic, handler::Provider::anthropic},
                                           std::pair{kOpenAi, handler::Provider::openai}}) {
      if (!path.starts_with(prefix)) continue;
      std::string rest(path.substr(prefix.size()));  // taken before the request moves
      return handler::handle(core, provider, std::move(rest), std::move(request));
    }
    return other_path(extra, std::move(request));
  };
  // The guard's awaitable refers to this handler's guard and road: the server keeps the handler
  // while it awaits it.
  return [g, road = std::move(road)](HttpRequest request) -> boost::asio::awaitable<HttpResponse> {
    return guard(g, std::move(request), road);
  };
}

}  // namespace kelp_proxy
