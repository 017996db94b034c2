#include "proxy/gateway/router.h"

#include "proxy/core/core.h"
#include "proxy/gateway/handler.h"
#include "proxy/gateway/web_router.h"

namespace kelp_proxy {

namespace {

constexpr std::string_view kAnthropic = "/anthropic/";
constexpr std::string_view kOpenAi = "/openai/";

HttpResponse healthz(const HttpRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") return HttpResponse::whole(405, "", "");
  return HttpResponse::whole(200, "text/plain; charset=utf-8", "ok");
}

}  // namespace

Handler proxy_router(std::shared_ptr<Core> core, std::uint16_t port) {
  const GatewayGuard g = GatewayGuard::for_port(port, !core->start_settings().proxy.allow_non_loopback);
  auto web = std::make_shared<const std::vector<web::Route>>(web::router(core));
  Handler routes = [core, web](HttpRequest request) -> boost::asio::awaitable<HttpResponse> {
    const std::string_view path = request.path();
    if (path == "/healthz") co_return healthz(request);
    if (path.starts_with(kAnthropic)) {
      std::string rest(path.substr(kAnthropic.size()));
      co_return co_await handler::handle(core, handler::Provider::anthropic, std::move(rest), std::move(request));
    }
    if (path.starts_with(kOpenAi)) {
      std::string rest(path.substr(kOpenAi.size()));
      co_return co_await handler::handle(core, handler::Provider::openai, std::move(rest), std::move(request));
    }
    for (const web::Route& r : *web)
      if (path == r.path) co_return co_await r.handler(std::move(request));
    co_return HttpResponse::whole(404, "", "");
  };
  return [g, routes = std::move(routes)](HttpRequest request) -> boost::asio::awaitable<HttpResponse> {
    co_return co_await guard(g, std::move(request), routes);
  };
}

}  // namespace kelp_proxy
