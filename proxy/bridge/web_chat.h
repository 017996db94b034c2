#pragma once
// The chat traffic of the two sites: "request" decides about an outgoing chat request (pass,
// rewrite or block) and files a reply session under a ticket when the reply must be restored;
// "response" restores the reply piece by piece under that ticket, and at its last piece records
// the exchange and writes its capture.
#include <boost/asio/awaitable.hpp>

#include "proxy/bridge/web_router.h"

namespace kelp_proxy::web {

// POST "request": WebRequest -> Decision.
boost::asio::awaitable<HttpResponse> request(WebState state, HttpRequest http);
// POST "response": WebChunk -> {"chunk": base64}.
boost::asio::awaitable<HttpResponse> response(WebState state, HttpRequest http);

}  // namespace kelp_proxy::web
