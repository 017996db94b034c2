#pragma once
// Helpers for the interception listener's tests: a running listener on a core of its own, a CA
// installed in the core's data directory, and a blocking client that speaks to the listener as
// a desktop app does (the CONNECT head, then TLS or raw bytes).
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "adapters/claude_web.h"
#include "adapters/test_support.h"
#include "intercept/ca.h"
#include "intercept/key_store.h"
#include "proxy/http/runtime.h"
#include "proxy/listen/listen_testing.h"
#include "proxy/listen/listener.h"
#include "testing/free_port.h"

namespace kelp_proxy::listen::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

// A listener on a loopback port over a core whose upstream reaches the fake sites.
struct ListenerFixture : SiteFixture {
  std::uint16_t port = kelp_testing::free_port();
  Runtime runtime{2, 1};
  std::shared_ptr<Core> core;
  std::string kelp_ca_pem;

  kelp_config::Settings listen_settings() {
    kelp_config::Settings s = site_settings();
    s.interception.enabled = true;
    s.interception.port = port;
    return s;
  }

  // Starts the core and the supervisor, and waits for the listener.
  void start(ListenOptions options = {}, std::optional<kelp_config::Settings> s = std::nullopt) {
    core = CoreFixture::start(s ? *s : listen_settings());
    asio::co_spawn(runtime.executor(), supervise(core, std::move(options)), asio::detached);
    wait_for_port(port);
  }

  void apply(const kelp_config::Settings& s) { ASSERT_TRUE(core->apply(test_support::config_of(s))); }

  // A local authority saved as `kelp-headless cert setup` leaves it (key in the key file).
  void install_ca() {
    auto authority = kelp_intercept::ca::Authority::generate("Kelp Local CA (test)");
    ASSERT_TRUE(authority);
    auto store = kelp_intercept::key_store_for(kelp_config::KeyStorage::file, paths.data_dir);
    ASSERT_TRUE(kelp_intercept::ca::save(paths.data_dir, *store, *authority, "Kelp Local CA (test)"));
    kelp_ca_pem = authority->cert_pem();
  }
  std::filesystem::path kelp_ca_file() const { return kelp_intercept::ca::cert_path(paths.data_dir); }

  static bool accepts(std::uint16_t p) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), p}, ec);
    return !ec;
  }
  static void wait_for_port(std::uint16_t p, bool open = true) {
    for (int i = 0; i < 300 && accepts(p) != open; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
};

// Everything `stream` gives until it ends or fails.
template <class Stream>
std::string read_all(Stream& stream) {
  std::string out;
  char piece[4096];
  boost::system::error_code ec;
  for (;;) {
    const std::size_t n = stream.read_some(asio::buffer(piece), ec);
    out.append(piece, n);
    if (ec) return out;
  }
}

// A Claude chat call's frames: the conversation id (none when empty) and one text.
inline std::string chat_frames(std::string_view id, std::string_view text) {
  using kelp_adapters::test_support::frame;
  using kelp_adapters::test_support::len_field;
  std::string message;
  if (!id.empty()) message += len_field(1, id);
  return frame(0, message + len_field(2, text));
}

// The Claude site's reply to a chat call: one frame "You wrote: " with the call's last text.
inline kelp_testing::Reply echo_chat(const kelp_testing::SeenRequest& q, std::string_view id) {
  using kelp_adapters::test_support::frame;
  using kelp_adapters::test_support::len_field;
  using kelp_adapters::test_support::varint_field;
  const auto texts = kelp_adapters::claude_web::text_values(q.body);
  const std::string said = texts.empty() ? "" : texts.back();
  return kelp_testing::Reply::full(
      200, frame(0, len_field(1, id) + len_field(2, varint_field(1, 0) + len_field(2, "You wrote: " + said))));
}

// One app connection to the listener, blocking, each read within a few seconds.
struct AppClient {
  asio::io_context io;
  tcp::socket socket{io};

  explicit AppClient(std::uint16_t port) {
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval limit{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  void send(std::string_view bytes) { asio::write(socket, asio::buffer(bytes)); }
  void finish_sending() { socket.shutdown(tcp::socket::shutdown_send); }

  // Up to and including the first blank line, or all until the listener closes.
  std::string read_head() {
    std::string out;
    char c;
    boost::system::error_code ec;
    while (!out.ends_with("\r\n\r\n") && asio::read(socket, asio::buffer(&c, 1), ec) == 1) out.push_back(c);
    return out;
  }
  std::string read_to_end() { return read_all(socket); }
};

// TLS from the app over a tunnel the listener answered 200, trusting `ca_pem` and checking the
// certificate against `host`; `sni` is the name the hello carries (none: no name).
// A client TLS context trusting `ca_pem`; one may serve many connections.
inline std::shared_ptr<asio::ssl::context> client_context(const std::string& ca_pem) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  context->add_certificate_authority(asio::buffer(ca_pem));
  return context;
}

struct AppTls {
  std::shared_ptr<asio::ssl::context> context;
  asio::ssl::stream<tcp::socket&> stream;
  boost::system::error_code handshake;

  AppTls(AppClient& app, const std::string& ca_pem, const std::string& host, std::optional<std::string> sni,
         std::string_view alpn = std::string_view("\x08http/1.1", 9))
      : AppTls(app, client_context(ca_pem), host, std::move(sni), alpn) {}

  AppTls(AppClient& app, std::shared_ptr<asio::ssl::context> shared, const std::string& host,
         std::optional<std::string> sni, std::string_view alpn = std::string_view("\x08http/1.1", 9))
      : context(std::move(shared)), stream(app.socket, *context) {
    stream.set_verify_mode(asio::ssl::verify_peer);
    stream.set_verify_callback(asio::ssl::host_name_verification(host));
    if (sni) SSL_set_tlsext_host_name(stream.native_handle(), sni->c_str());
    if (!alpn.empty())
      SSL_set_alpn_protos(stream.native_handle(), reinterpret_cast<const unsigned char*>(alpn.data()),
                          static_cast<unsigned>(alpn.size()));
    stream.handshake(asio::ssl::stream_base::client, handshake);
  }

  // One request, the connection closed after it; the whole answer.
  std::string get(std::string_view target, std::string_view host = "claude.ai") {
    std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) +
                          "\r\nConnection: close\r\n\r\n";
    asio::write(stream, asio::buffer(request));
    return read_all(stream);
  }
};

inline std::string connect_head(std::string_view target) {
  return "CONNECT " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(target) + "\r\n\r\n";
}

}  // namespace kelp_proxy::listen::testing
