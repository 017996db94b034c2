#pragma once
// The gateway's HTTP server: a TCP listener whose connections speak HTTP/1.1, or cleartext
// HTTP/2 when a client opens with the HTTP/2 connection preface. Each connection runs on a task
// of its own; answers are written as their bodies produce them. Slow or broken clients are cut
// off by the time limits below; every other connection goes on being served.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/expected.h"
#include "platform/ip_address.h"
#include "proxy/http/http_message.h"

namespace kelp_proxy {

struct ServerOptions {
  // The longest wait for a request's head, counted from the end of the previous answer (or the
  // connection's start); on HTTP/2, the longest a connection may stay without an open request.
  std::chrono::milliseconds header_timeout{60'000};
  // The longest pause while a request body arrives.
  std::chrono::milliseconds body_timeout{60'000};
  // The longest a client may take to take in a piece of an answer.
  std::chrono::milliseconds write_timeout{120'000};
  // The largest request head (request line and header fields).
  std::size_t header_limit = 64 * 1024;
  // The longest a closing HTTP/1.1 connection goes on taking in and dropping what the client
  // still sends (the rest of a body refused as too large), so that a reset does not destroy the
  // answer before the client reads it.
  std::chrono::milliseconds linger_time{30'000};
};

class Listener {
 public:
  // A listening socket on address:port (port 0: one the system picks). The error is the
  // system's text.
  static kelp::expected<Listener, std::string> bind(const boost::asio::any_io_executor& executor,
                                                    const kelp_platform::IpAddress& address, std::uint16_t port);
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // The local address: "127.0.0.1:8787", "[::1]:8787". Fails with the system's text.
  kelp::expected<std::string, std::string> local_address() const;
  kelp::expected<std::uint16_t, std::string> local_port() const;

  // Accepts and serves connections until accepting fails (the error) or close() is called (no
  // error). Connections already open go on after it returns.
  boost::asio::awaitable<kelp::expected<void, std::string>> serve(Handler handler, ServerOptions options = {});
  // Stops accepting. Any thread.
  void close();

  struct Impl;

 private:
  explicit Listener(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelp_proxy
