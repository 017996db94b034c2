#pragma once
// The gateway's server task: binds the listener of the settings the core started with, starts
// the core's periodic tasks and the program's companion task (the desktop interception's
// supervisor) once it listens, and serves the gateway router until serving fails. A failed bind
// is shown in the status.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/expected.h"
#include "proxy/http/http_server.h"

namespace kelp_proxy {

class Core;

struct ServeOptions {
  ServerOptions server;
  // Where the desktop-app check runs (the blocking pool).
  boost::asio::any_io_executor blocking;
  // Told the bound address ("127.0.0.1:8787") once the gateway listens.
  std::function<void(const std::string& address, std::uint16_t port)> listening;
  // Served on the same listener behind the same guard, after the provider paths (the browser
  // endpoints, when the program has them).
  std::vector<Route> routes;
  // Started once the gateway listens, for the life of the process (the desktop interception's
  // supervisor, when the program has it).
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Core>)> companion;
  // With a token, a second listener on 127.0.0.1 at admin.port (of the settings at start) serves
  // what `admin` builds for the token and the port actually bound; the gateway is served only
  // when both listeners are bound. The gateway knows nothing of what the admin listener serves.
  std::optional<std::string> admin_token;
  std::function<Handler(const std::string& token, std::uint16_t port)> admin;
  // Told the admin listener's bound port, before `listening`.
  std::function<void(std::uint16_t port)> admin_listening;
};

// Normally never returns. The error: "Cannot listen on {address}:{port}: {system text}" (also
// put into the status's listen_error), "cannot listen on 127.0.0.1:{admin port}: {system text}",
// or why reading the address or serving failed (either listener's failure ends both).
boost::asio::awaitable<kelp::expected<void, std::string>> serve(std::shared_ptr<Core> core, ServeOptions options);

}  // namespace kelp_proxy
