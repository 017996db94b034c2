#pragma once
// The provider's answer body as it arrives, decoded by the upstream client, for every road that
// passes an answer on.
#include <memory>
#include <string>

#include "net/client.h"
#include "proxy/http/http_message.h"

namespace kelp_proxy {

// `already` holds the first bytes of the body when a road has read them before deciding to
// stream the rest; they are handed out first. Empty pieces are never handed out.
std::unique_ptr<BodyStream> upstream_body(kelp_net::Response response, std::string already = {});

}  // namespace kelp_proxy
