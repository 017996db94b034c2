#pragma once
// The one road every provider API request takes: the gates (pause, provider switch, body limit,
// JSON), attached documents, the unsupported-content policy, the vault scope, redaction (or the
// audit scan, or nothing), forwarding with one retry when the request never reached the
// provider, and the answer restored whole or event by event. Every exchange leaves exactly one
// activity record; refusals answer in the provider's own error shape.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/client.h"
#include "proxy/core/activity_record.h"
#include "proxy/http/http_message.h"

namespace kelp_proxy {
class Core;
}

namespace kelp_proxy::handler {

enum class Provider : std::uint8_t { anthropic = 0, openai = 1 };

// "anthropic" or "openai".
std::string_view provider_id(Provider provider);

// The road. `path` is the provider path as the client wrote it ("v1/messages" for the gateway
// path "/anthropic/v1/messages"), percent-encoding kept; the adapter is chosen on it and it is
// forwarded as it stands. `upstream_override` replaces the provider's configured base address;
// `allow_disabled_provider` skips the provider switch. Never fails: the answer is the
// provider's, or a refusal.
boost::asio::awaitable<HttpResponse> handle_with(std::shared_ptr<Core> core, Provider provider, std::string path,
                                                 HttpRequest request, std::optional<std::string> upstream_override,
                                                 bool allow_disabled_provider, Channel channel);

// The gateway's provider routes: handle_with with no override, the switch honoured, channel api.
boost::asio::awaitable<HttpResponse> handle(std::shared_ptr<Core> core, Provider provider, std::string path,
                                            HttpRequest request);

// Notes a body of `size` bytes that a road held whole, on the thread whose heap holds it: from
// 4 MiB on, the allocator keeps what it used for the next such body, and gives it back to the
// system once a second passes without another (what runs then runs on `executor`). Every road
// that holds bodies whole says so, the gateway's own road as it does.
void note_held_body(const boost::asio::any_io_executor& executor, std::size_t size);

// Whether a failed send certainly never reached the provider (no connection, or the TLS
// handshake failed), so that sending it again cannot have it handled, and billed, twice.
bool never_sent(const kelp_net::Error& error);

}  // namespace kelp_proxy::handler
