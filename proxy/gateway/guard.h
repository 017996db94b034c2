#pragma once
// The guard in front of every gateway route: requests whose Host does not name the loopback
// listener (a DNS-rebinding page) and requests carrying the Origin of a web page or a browser
// extension are refused; the desktop app's own web content may call the gateway with CORS.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/http/http_message.h"

namespace kelp_proxy {

struct GatewayGuard {
  // "127.0.0.1:{port}", "localhost:{port}", "[::1]:{port}"
  std::shared_ptr<const std::vector<std::string>> allowed_hosts;
  bool host_check = true;  // off when the listener may be reached from other machines

  static GatewayGuard for_port(std::uint16_t port, bool host_check);
};

// The guard, then `next` on the request. Refusals are the guard's alone: nothing is recorded.
boost::asio::awaitable<HttpResponse> guard(const GatewayGuard& g, HttpRequest request, const Handler& next);

// Whether an Origin value belongs to an application's own web content (a custom scheme with
// something after "://"), not to a web page (http, https, ws, wss, ftp, file, data, blob, about)
// or a browser extension (a scheme ending in "-extension").
bool is_app_origin(std::string_view origin);

// The 204 answer to a CORS preflight from an application origin.
HttpResponse preflight(const Headers& request, std::string_view origin);

// 403 with the message in the OpenAI error shape.
HttpResponse refused(std::string_view message);

}  // namespace kelp_proxy
