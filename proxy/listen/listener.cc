#include "proxy/listen/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>
#include <fstream>
#include <iterator>

#include "intercept/ca.h"
#include "intercept/key_store.h"
#include "intercept/setup.h"
#include "platform/command.h"
#include "platform/latest_wait.h"
#include "platform/socket_owner.h"
#include "proxy/core/core.h"
#include "proxy/http/http1_loop.h"
#include "proxy/http/runtime.h"
#include "proxy/listen/connect_head.h"
#include "proxy/listen/dispatch.h"
#include "proxy/listen/prefixed.h"
#include "proxy/listen/tls_session.h"
#include "web/routes.h"

namespace kelp_proxy::listen {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;
using wire::kTuple;

// Each direction of a tunnel copies through a buffer this large, held while the tunnel is open:
// with 8 KiB a 1 GiB tunnel ran at 460-540 MB/s on two cores, with 64 KiB at 1.1-1.2 GB/s, the
// system calls per byte being most of its cost.
constexpr std::size_t kTunnelBuffer = 65'536;
constexpr std::chrono::milliseconds kCloseLinger{1'000};

// What one accept loop shares with its connections.
struct Listening {
  std::shared_ptr<Core> core;
  std::shared_ptr<CaCache> cache;
  ListenOptions options;
  std::uint16_t port = 0;
};

// The supervisor looks at the settings at most this often.
constexpr std::chrono::milliseconds kSupervisorPace{250};

net::awaitable<void> pause(std::chrono::milliseconds d) {
  net::steady_timer t(co_await net::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

// Writes `bytes`; the error of the write.
net::awaitable<boost::system::error_code> write_all(beast::tcp_stream& stream, std::string_view bytes,
                                                    std::chrono::milliseconds limit) {
  stream.expires_after(limit);
  auto [ec, n] = co_await net::async_write(stream, net::buffer(bytes), kTuple);
  stream.expires_never();
  co_return ec;
}

// An answer that ends the connection: written, then the sending side closed and what the app
// still sends (a TLS hello already under way) read and dropped for a moment, so the close does
// not become a reset that destroys the answer before the app reads it.
net::awaitable<boost::system::error_code> answer_and_close(beast::tcp_stream& stream, std::string bytes,
                                                           std::chrono::milliseconds limit) {
  const auto ec = co_await write_all(stream, bytes, limit);
  if (ec) co_return ec;
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  char sink[4096];
  std::size_t dropped = 0;
  while (dropped < (std::size_t{1} << 20)) {
    stream.expires_after(kCloseLinger);
    auto [rec, n] = co_await stream.async_read_some(net::buffer(sink), kTuple);
    if (rec) break;
    dropped += n;
  }
  stream.close();
  co_return boost::system::error_code();
}

net::awaitable<kelp::expected<Preface, std::string>> read_preface(beast::tcp_stream& stream,
                                                                 std::chrono::milliseconds limit) {
  HeadReader reader;
  char piece[kHeadRead];
  stream.expires_after(limit);
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(net::buffer(piece), kTuple);
    if (ec && ec != net::error::eof) co_return kelp::unexpected(ec.message());
    if (auto done = reader.add(std::string_view(piece, ec ? 0 : n))) {
      stream.expires_never();
      if (!*done) co_return kelp::unexpected(std::string(message(done->error())));
      co_return std::move(**done);
    }
  }
}

// Copies one direction until its reading side ends, then closes the other side's writing.
template <class From, class To>
net::awaitable<void> pipe(From& from, To& to, tcp::socket& to_socket) {
  std::array<char, kTunnelBuffer> buffer;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(net::buffer(buffer), kTuple);
    if (n > 0) {
      auto [wec, w] = co_await net::async_write(to, net::buffer(buffer.data(), n), kTuple);
      if (wec) break;
    }
    if (ec) break;
  }
  boost::system::error_code ignored;
  to_socket.shutdown(tcp::socket::shutdown_send, ignored);
}

net::awaitable<kelp::expected<void, std::string>> tunnel(beast::tcp_stream stream, ConnectTarget target,
                                                         std::string leftover, const Listening& l) {
  auto ex = co_await net::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, found] = co_await resolver.async_resolve(target.host, std::to_string(target.port), kTuple);
  tcp::socket upstream(ex);
  boost::system::error_code cec = rec;
  if (!rec) std::tie(cec, std::ignore) = co_await net::async_connect(upstream, found, kTuple);
  if (!cec) kelp_platform::close_on_exec(upstream.native_handle());
  if (cec) {
    spdlog::debug("tunnel connect failed error=\"{}\" host=\"{}\" port={}", cec.message(), target.host, target.port);
    if (auto ec = co_await answer_and_close(stream, raw_answer(502, kNoTunnel), l.options.server.write_timeout))
      co_return kelp::unexpected(ec.message());
    co_return kelp::expected<void, std::string>{};
  }
  if (auto ec = co_await write_all(stream, kEstablished, l.options.server.write_timeout))
    co_return kelp::unexpected(ec.message());
  Prefixed client(std::move(stream), std::move(leftover));
  co_await (pipe(client, upstream, upstream) && pipe(upstream, client, client.lowest_layer()));
  co_return kelp::expected<void, std::string>{};
}

net::awaitable<kelp::expected<void, std::string>> decrypt(beast::tcp_stream stream, ConnectTarget target,
                                                          std::string leftover, std::shared_ptr<Listening> l) {
  // Loading the authority and signing a leaf may touch the keychain and make a key; a host seen
  // before is served from the cache in place, without handing the loop to another thread.
  std::shared_ptr<const Certified> leaf = l->cache->cached(target.host);
  bool installed = true;
  if (!leaf) installed = cpu_bound([&] {
    if (!l->cache->refresh()) return false;
    leaf = l->cache->leaf(target.host);
    return true;
  });
  if (!installed || !leaf) {
    const auto ec = co_await answer_and_close(stream, raw_answer(502, installed ? kNoLeaf : kNotInstalled),
                                              l->options.server.write_timeout);
    if (ec) co_return kelp::unexpected(ec.message());
    co_return kelp::expected<void, std::string>{};
  }
  if (auto ec = co_await write_all(stream, kEstablished, l->options.server.write_timeout))
    co_return kelp::unexpected(ec.message());
  auto session = server_session(*leaf, target.host);
  if (!session) {
    spdlog::warn("tls config failed error=\"{}\"", session.error());
    co_return kelp::expected<void, std::string>{};
  }
  ssl::stream<Prefixed> tls(Prefixed(std::move(stream), std::move(leftover)), *session);
  beast::get_lowest_layer(tls).expires_after(l->options.handshake_timeout);
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::server, kTuple);
  if (hec) {
    spdlog::debug("tls handshake failed error=\"{}\" host=\"{}\"", hec.message(), target.host);
    co_return kelp::expected<void, std::string>{};
  }
  beast::get_lowest_layer(tls).expires_never();

  auto serve = l->options.serve;
  auto handler = std::make_shared<const Handler>(
      [core = l->core, host = target.host, serve](HttpRequest request) -> net::awaitable<HttpResponse> {
        if (serve) return serve(core, host, std::move(request));
        return dispatch(core, host, std::move(request));
      });
  co_await wire::serve_http1_on(std::move(tls), beast::flat_buffer(), std::move(handler), l->options.server);
  co_return kelp::expected<void, std::string>{};
}

// `place` is the connection's share of its loop, given back when it ends.
net::awaitable<void> connection(tcp::socket socket, std::shared_ptr<Listening> l,
                                [[maybe_unused]] std::shared_ptr<void> place) {
  boost::system::error_code ec, lec;
  const auto peer = socket.remote_endpoint(ec);
  const auto local = socket.local_endpoint(lec);
  const auto end_of = [](const tcp::endpoint& e) {
    return ConnectionEnd{e.address().is_v4() ? e.address().to_v4().to_uint() : 0, e.port()};
  };
  std::optional<unsigned> owner;
  if (!ec && !lec) owner = connection_uid(end_of(peer), end_of(local));
  if (!owner || *owner != ::getuid()) {
    spdlog::warn("interception connection from another user closed");
    socket.close(ec);
    co_return;
  }
  beast::tcp_stream stream(std::move(socket));
  auto outcome = co_await [&]() -> net::awaitable<kelp::expected<void, std::string>> {
    auto preface = co_await read_preface(stream, l->options.head_timeout);
    if (!preface) co_return kelp::unexpected(preface.error());
    if (!preface->target) {
      if (auto ec = co_await answer_and_close(stream, std::string(kNotConnect), l->options.server.write_timeout))
        co_return kelp::unexpected(ec.message());
      co_return kelp::expected<void, std::string>{};
    }
    if (mitm_host(*l->core, preface->target->host, preface->target->port))
      co_return co_await decrypt(std::move(stream), std::move(*preface->target), std::move(preface->leftover), l);
    co_return co_await tunnel(std::move(stream), std::move(*preface->target), std::move(preface->leftover), *l);
  }();
  if (!outcome) spdlog::debug("interception connection ended error=\"{}\"", outcome.error());
}

// One bound listener: its accepting task and the means to stop it.
struct Loop {
  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);

  void stop() {
    net::dispatch(acceptor->get_executor(), [a = acceptor] {
      boost::system::error_code ignored;
      a->close(ignored);
    });
  }
};

net::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<Listening> l,
                                 std::shared_ptr<std::atomic<bool>> finished, net::any_io_executor connections) {
  // Each connection lives on one loop of the runtime, its socket registered with that loop.
  ConnectionSpread spread(connections);
  while (acceptor->is_open()) {
    ConnectionSpread::Place place = spread.pick();
    auto [ec, socket] = co_await acceptor->async_accept(connection_strand(place.loop), kTuple);
    if (ec == net::error::operation_aborted || !acceptor->is_open()) break;
    if (ec) {
      spdlog::warn("interception accept failed error=\"{}\"", ec.message());
      // Out of descriptors: a moment's pause, so the loop does not spin on the same error.
      if (ec == net::error::no_descriptors) co_await pause(std::chrono::milliseconds(50));
      continue;
    }
    kelp_platform::close_on_exec(socket.native_handle());
    const auto ex = socket.get_executor();
    net::co_spawn(ex, connection(std::move(socket), l, std::move(place.held)), net::detached);
  }
  finished->store(true);
}

kelp::expected<std::shared_ptr<tcp::acceptor>, std::string> bind_loopback(const net::any_io_executor& ex,
                                                                          std::uint16_t port) {
  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  const auto found = resolver.resolve("127.0.0.1", std::to_string(port), tcp::resolver::numeric_host, ec);
  if (ec || found.empty()) return kelp::unexpected(std::string("could not resolve to any address"));
  std::string last;
  for (const auto& entry : found) {
    auto a = std::make_shared<tcp::acceptor>(ex);
    a->open(entry.endpoint().protocol(), ec);
    // Asio opens sockets without close-on-exec: an app Kelp starts would keep the port.
    if (!ec) kelp_platform::close_on_exec(a->native_handle());
    if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a->bind(entry.endpoint(), ec);
    if (!ec) a->listen(net::socket_base::max_listen_connections, ec);
    if (!ec) return a;
    last = ec.message();
  }
  return kelp::unexpected(last);
}

kelp::expected<std::optional<kelp_intercept::ca::Authority>, std::string> load_installed(const Core& core) {
  auto store = kelp_intercept::key_store_for(core.config()->settings.vault.key_storage, core.paths.data_dir);
  auto loaded = kelp_intercept::load_installed(core.paths.data_dir, *store);
  if (!loaded) return kelp::unexpected(loaded.error().message());
  return std::move(*loaded);
}

}  // namespace

std::string raw_answer(int status, std::string_view body) {
  const auto reason = beast::http::obsolete_reason(static_cast<beast::http::status>(status));
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out.append(body);
  return out;
}

bool mitm_host(const Core& core, std::string_view host, std::uint16_t port) {
  if (port != 443 || !dns_name(host)) return false;
  const auto config = core.config();
  return kelp_web::routes::listed(host, std::span<const std::string>(config->settings.interception.hosts)) &&
         kelp_web::routes::ca_permits(host);
}

std::optional<unsigned> connection_uid(ConnectionEnd app_end, ConnectionEnd our_end) {
  if (app_end.v4 != 0 && our_end.v4 != 0)
    if (auto uid = kelp_platform::tcp_socket_uid({app_end.v4, app_end.port}, {our_end.v4, our_end.port})) return uid;
  return peer_uid(our_end.port, app_end.port);
}

std::optional<unsigned> peer_uid(std::uint16_t server_port, std::uint16_t client_port) {
  // The app's side of the connection has its own port as local and ours as remote.
  std::optional<unsigned> uid;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    kelp_platform::for_each_tcp_row(text, [&](const kelp_platform::TcpTableRow& row) {
      if (row.local_port == client_port && row.remote_port == server_port) uid = row.uid;
      return !uid;
    });
    if (uid) break;
  }
  return uid;
}

net::awaitable<void> supervise(std::shared_ptr<Core> core, ListenOptions options) {
  auto ex = co_await net::this_coro::executor;
  if (!options.load_ca) options.load_ca = [c = core.get()] { return load_installed(*c); };
  // Every configuration put into force publishes a new status, so the supervisor sleeps until
  // the status changes instead of looking at the settings on a clock. While it waits it holds
  // only the channel, not the core, which must be free to go when the app ends.
  const std::shared_ptr<kelp::ChangeSignal> changes = core->stats.subscribe().signal();
  // The status changes with every request; the settings rarely. Looking a few times a second
  // sees a change of them soon enough, without a wake-up per request.
  kelp::ChangePacer paced(kSupervisorPace);
  const std::weak_ptr<Core> weak = core;
  core.reset();
  std::optional<Loop> loop;
  std::optional<std::uint16_t> bound;
  for (;;) {
    auto held = weak.lock();
    if (!held) break;
    const std::uint64_t seen = changes->version();  // taken before the settings: no change is missed
    const auto config = held->config();
    const bool enabled = config->settings.interception.enabled;
    const std::uint16_t port = config->settings.interception.port;
    // A listener's accepting task ends only when the supervisor closes it.
    const bool alive = loop && !loop->finished->load();
    if (enabled && bound == port && alive) {
      held.reset();
      if (!co_await paced.wait(changes, seen)) break;
      continue;
    }
    if (loop) loop->stop();
    loop.reset();
    bound.reset();
    if (!enabled) {
      held.reset();
      if (!co_await paced.wait(changes, seen)) break;
      continue;
    }
    auto strand = connection_strand(ex);
    auto acceptor = bind_loopback(strand, port);
    if (!acceptor) {
      spdlog::error("desktop interception could not bind; the gateway is still up port={} error=\"{}\"", port,
                    acceptor.error());
      held.reset();
      co_await pause(options.retry);
      continue;
    }
    spdlog::info("desktop interception listening port={} address=127.0.0.1:{}", port, port);
    auto l = std::make_shared<Listening>();
    l->core = std::move(held);
    l->cache = std::make_shared<CaCache>(kelp_intercept::ca::cert_path(l->core->paths.data_dir), options.load_ca);
    l->options = options;
    l->port = port;
    loop.emplace();
    loop->acceptor = *acceptor;
    bound = port;
    net::co_spawn(strand, accept_loop(*acceptor, l, loop->finished, ex), net::detached);
  }
  if (loop) loop->stop();
}

}  // namespace kelp_proxy::listen
