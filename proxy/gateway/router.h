#pragma once
// The gateway's routes behind its guard: "/healthz", "/anthropic/{*path}" and "/openai/{*path}"
// for the provider road, then the browser-extension endpoints; anything else is 404.
#include <cstdint>
#include <memory>

#include "proxy/gateway/guard.h"

namespace kelp_proxy {

class Core;

// The router for a listener on `port`. The provider path is the rest of the request path after
// "/anthropic/" or "/openai/" exactly as the client wrote it (percent-encoding kept), without
// the query.
Handler proxy_router(std::shared_ptr<Core> core, std::uint16_t port);

}  // namespace kelp_proxy
