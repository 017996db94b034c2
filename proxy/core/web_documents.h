#pragma once
// The document decision of the chat-site roads over the proxy core: what the protection can
// answer at once, else the document read by the core's document service on the blocking pool
// and redacted in its chat's or draft's scope. Every problem ends in a decision, recorded through
// the host.
#include <boost/asio/awaitable.hpp>

#include "web/documents.h"
#include "web/records.h"

namespace kelp_proxy::web {
class CoreHost;
}

namespace kelp_proxy::web::documents {

boost::asio::awaitable<kelp_web::documents::DocDecision> decide(CoreHost& host, kelp_web::documents::Drafts& drafts,
                                                                kelp_web::documents::DocRequest request);

}  // namespace kelp_proxy::web::documents
