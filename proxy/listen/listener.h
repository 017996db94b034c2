#pragma once
// The desktop apps' loopback CONNECT proxy. A supervisor keeps it bound to 127.0.0.1 on
// interception.port while interception is on (rebinding as soon as a configuration with another
// port is in force, closing it when interception is turned off, and asleep in between); each
// CONNECT to port 443 of an intercepted host the local authority may sign for is answered by
// Kelp itself, decrypted with a leaf for that host and served as HTTP/1.1 request by request;
// every other CONNECT is tunnelled unchanged.
//
// Only the user who runs Kelp is served: a connection from another local account is closed
// without an answer, since the decrypted road restores this user's values into replies.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "proxy/http/http_message.h"
#include "proxy/http/http_server.h"
#include "proxy/listen/ca_cache.h"

namespace kelp_proxy {
class Core;
}

namespace kelp_proxy::listen {

inline constexpr std::string_view kNotInstalled = "Kelp's certificate is not installed. Run `kelp-headless cert setup`.";
inline constexpr std::string_view kNoLeaf = "Kelp could not sign a certificate for this host.";
inline constexpr std::string_view kNoTunnel = "Kelp could not open a tunnel.";
inline constexpr std::string_view kNotConnect = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

struct ListenOptions {
  // The decrypted side's time limits: idle between requests, slow bodies, slow readers.
  ServerOptions server;
  // The longest an app may take to send its CONNECT head, and then its TLS handshake. Tunnels
  // have no limit: they carry long streams.
  std::chrono::milliseconds head_timeout{10'000};
  std::chrono::milliseconds handshake_timeout{10'000};
  // How long the supervisor waits after a failed bind before it tries again.
  std::chrono::milliseconds retry{5'000};
  // What answers a decrypted request (dispatch when unset); tests put their own here.
  std::function<boost::asio::awaitable<HttpResponse>(std::shared_ptr<Core>, std::string host, HttpRequest)> serve;
  // The installed authority (the data directory's, its key from the settings' key storage when
  // unset).
  CaCache::Loader load_ca;
};

// Runs for the life of the process (until the runtime ends, or the core is gone).
boost::asio::awaitable<void> supervise(std::shared_ptr<Core> core, ListenOptions options = {});

// Whether a CONNECT to host:port is decrypted: port 443, a host written as a plain DNS name
// (dns_name), on interception.hosts and one the local authority may sign for.
bool mitm_host(const Core& core, std::string_view host, std::uint16_t port);

// The local account that owns the app's end of a loopback connection: asked of the kernel for
// that one connection, or else found in /proc/net/tcp and tcp6; none when it is not listed.
struct ConnectionEnd {
  std::uint32_t v4 = 0;  // the IPv4 address in host order; 0 for another family
  std::uint16_t port = 0;
};
std::optional<unsigned> connection_uid(ConnectionEnd app_end, ConnectionEnd our_end);
// The /proc tables alone, by the two ports.
std::optional<unsigned> peer_uid(std::uint16_t server_port, std::uint16_t client_port);

// "HTTP/1.1 {status} {reason}\r\nContent-Length: {n}\r\nConnection: close\r\n\r\n{body}".
std::string raw_answer(int status, std::string_view body);

}  // namespace kelp_proxy::listen
