#include "proxy/http/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "platform/command.h"
#include "proxy/http/runtime.h"
#include "proxy/http/server_wire.h"

namespace kelp_proxy {

using namespace wire;
using net::ip::tcp;

struct Listener::Impl {
  tcp::acceptor acceptor;
  explicit Impl(const net::any_io_executor& ex) : acceptor(ex) {}
};

namespace {

net::ip::address to_asio(const kelp_platform::IpAddress& a) {
  if (a.is_v4()) {
    net::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), a.data(), 4);
    return net::ip::address_v4(b);
  }
  net::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), a.data(), 16);
  return net::ip::address_v6(b);
}

// Failures of accept that pass when the process has descriptors or memory again.
bool transient(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == net::error::connection_aborted || ec == boost::system::errc::too_many_files_open_in_system;
}

// Reads until the first bytes tell HTTP/2's preface from an HTTP/1 request, then serves. `place`
// is the connection's share of its loop, given back when it ends.
net::awaitable<void> connection(tcp::socket socket, std::shared_ptr<const Handler> handler, ServerOptions options,
                                [[maybe_unused]] std::shared_ptr<void> place) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  auto held = [&] {
    return std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
  };
  auto maybe_h2 = [&] {
    std::string_view h = held();
    return kH2Preface.substr(0, std::min(h.size(), kH2Preface.size())) == h.substr(0, kH2Preface.size());
  };
  while (buffer.size() < kH2Preface.size() && maybe_h2()) {
    stream.expires_after(options.header_timeout);
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
    if (ec) co_return;
    buffer.commit(n);
  }
  stream.expires_never();
  if (maybe_h2()) {
    std::string received(held());
    co_await serve_h2(stream.release_socket(), std::move(received), std::move(handler), options);
  } else {
    co_await serve_http1(std::move(stream), std::move(buffer), std::move(handler), options);
  }
}

}  // namespace

Listener::Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

kelp::expected<Listener, std::string> Listener::bind(const net::any_io_executor& executor,
                                                     const kelp_platform::IpAddress& address, std::uint16_t port) {
  auto impl = std::make_shared<Impl>(executor);
  const tcp::endpoint ep(to_asio(address), port);
  boost::system::error_code ec;
  impl->acceptor.open(ep.protocol(), ec);
  // Asio opens sockets without close-on-exec: a program Kelp starts would keep the port.
  if (!ec) kelp_platform::close_on_exec(impl->acceptor.native_handle());
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && !address.is_v4()) impl->acceptor.set_option(net::ip::v6_only(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return kelp::unexpected(ec.message());
  return Listener(std::move(impl));
}

kelp::expected<std::string, std::string> Listener::local_address() const {
  boost::system::error_code ec;
  const tcp::endpoint ep = impl_->acceptor.local_endpoint(ec);
  if (ec) return kelp::unexpected(ec.message());
  const std::string host = ep.address().to_string();
  const std::string port = std::to_string(ep.port());
  return ep.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

kelp::expected<std::uint16_t, std::string> Listener::local_port() const {
  boost::system::error_code ec;
  const tcp::endpoint ep = impl_->acceptor.local_endpoint(ec);
  if (ec) return kelp::unexpected(ec.message());
  return ep.port();
}

net::awaitable<kelp::expected<void, std::string>> Listener::serve(Handler handler, ServerOptions options) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  std::shared_ptr<Impl> impl = impl_;
  // Each connection lives on one loop of the runtime, its socket registered with that loop.
  ConnectionSpread spread(impl->acceptor.get_executor());
  for (;;) {
    ConnectionSpread::Place place = spread.pick();
    auto [ec, socket] = co_await impl->acceptor.async_accept(connection_strand(place.loop), kTuple);
    if (ec == net::error::operation_aborted || !impl->acceptor.is_open()) co_return kelp::expected<void, std::string>{};
    if (ec && transient(ec)) {
      net::steady_timer pause(impl->acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    if (ec) co_return kelp::unexpected(ec.message());
    kelp_platform::close_on_exec(socket.native_handle());
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const auto ex = socket.get_executor();
    net::co_spawn(ex, connection(std::move(socket), shared, options, std::move(place.held)), net::detached);
  }
}

void Listener::close() {
  std::shared_ptr<Impl> impl = impl_;
  net::post(impl->acceptor.get_executor(), [impl] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
}

}  // namespace kelp_proxy
