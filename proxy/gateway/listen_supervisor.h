#pragma once
// The supervisor of the desktop-app interception listener, which the gateway server starts once
// it listens. Interception is not part of Kelp yet: the supervisor ends at once.
#include <boost/asio/awaitable.hpp>
#include <memory>

namespace kelp_proxy {
class Core;
}

namespace kelp_proxy::listen {

boost::asio::awaitable<void> supervise(std::shared_ptr<Core> core);

}  // namespace kelp_proxy::listen
