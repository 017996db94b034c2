#include "proxy/gateway/listen_supervisor.h"

namespace kelp_proxy::listen {

boost::asio::awaitable<void> supervise(std::shared_ptr<Core>) { co_return; }

}  // namespace kelp_proxy::listen
