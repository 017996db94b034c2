#include "proxy/gateway/web_router.h"

namespace kelp_proxy::web {

std::vector<Route> router(std::shared_ptr<Core>) { return {}; }

}  // namespace kelp_proxy::web
