#pragma once
// The admin HTTP API: every administration operation under "/api" on the loopback admin listener,
// behind the guard (Host, Origin, bearer token), and the settings pages for every other path
// behind the Host test alone. A path of the table answers a method it does not route with 405 and
// an Allow list; HEAD runs the GET route and the server drops the body. Request bodies are read
// whole up to 2 MiB (64 MiB for the document test read, a document in base64).
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "proxy/admin/admin_service.h"
#include "proxy/http/http_message.h"

namespace kelp_proxy::admin {

inline constexpr std::size_t kApiBodyLimit = std::size_t{2} << 20;
inline constexpr std::size_t kDocsReadBodyLimit = std::size_t{64} << 20;

// The whole admin listener's handler for the admin API bound at `port`. `pages` answers every
// path outside the table once its Host passed (default: the settings pages this program carries).
Handler router(std::shared_ptr<AdminService> service, std::string token, std::uint16_t port, Handler pages = {});

// Runs a blocking operation on the service's blocking pool (its task executor when it has none)
// while the calling task waits without holding a thread; a task that fails is an internal error
// with its description.
using BlockingOp = std::function<Answer<CertStatus>(AdminService&)>;
boost::asio::awaitable<Answer<CertStatus>> block_admin(std::shared_ptr<AdminService> service, BlockingOp op);

}  // namespace kelp_proxy::admin
