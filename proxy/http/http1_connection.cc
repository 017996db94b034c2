// The gateway's plain HTTP/1.1 connections.
#include "proxy/http/http1_loop.h"

namespace kelp_proxy::wire {

net::awaitable<void> serve_http1(beast::tcp_stream stream, beast::flat_buffer buffer,
                                 std::shared_ptr<const Handler> handler, ServerOptions options) {
  return serve_http1_on(std::move(stream), std::move(buffer), std::move(handler), options);
}

}  // namespace kelp_proxy::wire
