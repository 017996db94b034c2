#include "proxy/gateway/guard.h"

#include <array>
#include <boost/json/value.hpp>

#include "adapters/generic.h"
#include "text/json.h"
#include "text/unicode.h"

namespace kelp_proxy {

namespace {

constexpr std::array<std::string_view, 9> kWebSchemes = {"http", "https", "ws",   "wss",  "ftp",
                                                         "file", "data",  "blob", "about"};

bool lower_alpha(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

GatewayGuard GatewayGuard::for_port(std::uint16_t port, bool host_check) {
  auto hosts = std::make_shared<std::vector<std::string>>();
  for (std::string_view h : {"127.0.0.1", "localhost", "[::1]"}) hosts->push_back(std::string(h) + ":" + std::to_string(port));
  return GatewayGuard{std::move(hosts), host_check};
}

bool is_app_origin(std::string_view origin) {
  if (!kelp_text::unicode::valid_utf8(origin)) return false;
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string scheme(origin.substr(0, sep));
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!lower_alpha(scheme.front())) return false;
  for (char c : scheme)
    if (!lower_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  for (std::string_view web : kWebSchemes)
    if (scheme == web) return false;
  if (scheme.size() >= 10 && std::string_view(scheme).ends_with("-extension")) return false;
  return sep + 3 < origin.size();
}

HttpResponse preflight(const Headers& request, std::string_view origin) {
  HttpResponse r;
  r.status = 204;
  r.headers.push_back({"access-control-allow-origin", std::string(origin)});
  r.headers.push_back({"access-control-allow-methods", "GET, POST, OPTIONS"});
  if (auto h = first_value(request, "access-control-request-headers"))
    r.headers.push_back({"access-control-allow-headers", std::string(*h)});
  if (first_value(request, "access-control-request-private-network"))
    r.headers.push_back({"access-control-allow-private-network", "true"});
  r.headers.push_back({"access-control-max-age", "600"});
  r.headers.push_back({"vary", "origin"});
  r.body = std::string();
  return r;
}

HttpResponse refused(std::string_view message) {
  return HttpResponse::whole(
      403, "application/json",
      kelp_text::json::write(kelp_adapters::generic::openai_error(kelp_adapters::ErrorKind::unsupported, message)));
}

boost::asio::awaitable<HttpResponse> guard(const GatewayGuard& g, HttpRequest request, const Handler& next) {
  if (g.host_check) {
    auto host = request.header("host");
    bool known = false;
    if (host && visible_ascii(*host))
      for (const std::string& allowed : *g.allowed_hosts) known = known || *host == allowed;
    if (!known) co_return refused("Unexpected Host header.");
  }
  auto origin_header = request.header("origin");
  if (!origin_header) co_return co_await next(std::move(request));
  const std::string origin(*origin_header);
  if (!is_app_origin(origin)) co_return refused("Browser requests are not accepted by Kelp.");
  if (request.method == "OPTIONS" && request.header("access-control-request-method"))
    co_return preflight(request.headers, origin);

  HttpResponse r = co_await next(std::move(request));
  r.set_header("access-control-allow-origin", origin);
  r.set_header("access-control-expose-headers", "*");
  r.headers.push_back({"vary", "origin"});
  co_return r;
}

}  // namespace kelp_proxy
