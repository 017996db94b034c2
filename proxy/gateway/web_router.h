#pragma once
// The browser-extension endpoints under "/_kelp/web/", served on the gateway listener behind its
// guard. Their handlers are not part of Kelp yet: the router holds no route, so those paths are
// answered like any other unknown path.
#include <memory>
#include <string>
#include <vector>

#include "proxy/gateway/guard.h"

namespace kelp_proxy {
class Core;
}

namespace kelp_proxy::web {

inline constexpr std::string_view kPrefix = "/_kelp/web/";

struct Route {
  std::string path;  // exact request path
  Handler handler;
};

// The routes of the browser endpoints over `core`.
std::vector<Route> router(std::shared_ptr<Core> core);

}  // namespace kelp_proxy::web
