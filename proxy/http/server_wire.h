#pragma once
// Internal to the gateway's HTTP server (http_server.cc, http1_connection.cc,
// h2_connection.cc): the two protocols' connection loops. Beast and Asio types stay in these
// files; nothing else includes this header.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>
#include <string>

#include "proxy/http/http_server.h"

namespace kelp_proxy::wire {

namespace net = boost::asio;
namespace beast = boost::beast;

inline constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// The first bytes of every HTTP/2 connection.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// HTTP/1.1 requests on `stream` until the client or a time limit ends the connection;
// `buffer` holds bytes already read.
net::awaitable<void> serve_http1(beast::tcp_stream stream, beast::flat_buffer buffer,
                                 std::shared_ptr<const Handler> handler, ServerOptions options);

// HTTP/2 with prior knowledge on `socket`; `received` holds the bytes already read (the preface
// and whatever followed it).
net::awaitable<void> serve_h2(net::ip::tcp::socket socket, std::string received, std::shared_ptr<const Handler> handler,
                              ServerOptions options);

// Whether a status has no body by definition (1xx, 204, 304).
inline bool bodiless_status(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace kelp_proxy::wire
