#pragma once
// The native host's two ways of reaching the app: one blocking HTTP/1.1 exchange with its
// browser endpoints, and starting it when nothing listens on the gateway port.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.h"
#include "proxy/bridge/native_host.h"

namespace kelp_proxy::native_host {

struct Outcome {
  enum class Kind : std::uint8_t { answered, no_token, not_running };
  Kind kind = Kind::not_running;
  std::uint16_t status = 0;
  std::string body;
};

// `method` `path` on 127.0.0.1 at the gateway port with the admin token and `body` (compact JSON
// for POST, empty for GET): a fresh connection, 2 s to connect, 120 s per read, closed by the
// server. Every failure after the token is `not_running`, and so is a listener that belongs to
// another user, which is never sent the token.
Outcome exchange(const Target& target, std::string_view method, std::string_view path, const std::string& body);

// The owner of the socket that accepted our connection from 127.0.0.1:`local_port` to
// 127.0.0.1:`port`, asked of the kernel for that one socket (an IPv4 listener's, else a dual-stack
// IPv6 listener's); none when the kernel cannot say. Far cheaper than reading the socket tables,
// which list every socket of the machine, so those are read only when this has no answer.
std::optional<unsigned> accepting_uid(std::uint16_t port, std::uint16_t local_port);

// Whether the program listening on 127.0.0.1:`port` is this account's, told as `exchange` tells
// it, on a connection of its own that sends nothing; none when nothing takes the connection
// within 2 s. Whoever is about to send a secret to the gateway port (a token, a provider key)
// asks this first: when Kelp could not bind the port, another program may hold it.
std::optional<bool> listener_is_ours(std::uint16_t port);

// Starts the app unless the gateway port takes a connection within 500 ms: true when a start was
// issued (the executable itself, no arguments, in a process group of its own, not waited for),
// false when the app runs; the error text when it could not be started.
[[nodiscard]] kelp::expected<bool, std::string> open_app(const Target& target);

}  // namespace kelp_proxy::native_host
