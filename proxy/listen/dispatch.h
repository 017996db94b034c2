#pragma once
// Where each request decrypted by the interception listener goes: provider-API calls down the
// gateway's road, the Claude site's chat, title, list, conversation and code-session routes
// redacted and restored here, document uploads to the upload route, and everything else passed
// through as it streams. Every decrypted request marks the desktop road as in use.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "proxy/http/http_message.h"
#include "web/routes.h"

namespace kelp_proxy {
class Core;
}

namespace kelp_proxy::listen {

// `host` is the CONNECT host as the app wrote it. Always an answer, never an error.
boost::asio::awaitable<HttpResponse> dispatch(std::shared_ptr<Core> core, std::string host, HttpRequest request);

// The route of a request on the decrypted road.
kelp_web::routes::RouteKind route_kind(std::string_view host, std::string_view method, std::string_view path,
                                       std::span<const std::string> hosts);

}  // namespace kelp_proxy::listen
