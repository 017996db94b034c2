#pragma once
// Files attached on the chat sites: read into text on the blocking pool, then passed, replaced by
// a redacted text file, or refused with the reason, by the protection's document decision.
#include <boost/asio/awaitable.hpp>

#include "proxy/bridge/web_router.h"

namespace kelp_proxy::web::documents {

// POST "document": DocRequest -> DocDecision.
boost::asio::awaitable<HttpResponse> document(WebState state, HttpRequest http);

}  // namespace kelp_proxy::web::documents
