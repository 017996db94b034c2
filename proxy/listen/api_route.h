#pragma once
// How a decrypted desktop request reaches the rest of Kelp: the provider-API calls of the desktop
// apps take the gateway's own road under the channel desktop; the chat-site and upload routes
// are refused while Kelp is paused, before their body is read; and the chat-site routes' records
// are written only for exchanges in which something happened.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "proxy/core/activity_record.h"
#include "proxy/gateway/handler.h"
#include "proxy/http/http_message.h"

namespace kelp_proxy {
class Core;
}

namespace kelp_proxy::listen {

inline constexpr std::string_view kPaused = "Kelp is paused.";

// A desktop provider-API call down the gateway's road: the body collected within max_body (413,
// or 400 when it broke off, neither recorded), the path without its query or leading "/" as the
// gateway's routes give it, the query kept in the target. The answer is the gateway's, copied
// into a capture with capture on, or read whole (up to the capture bound) into an error file
// with capture off and a status of 400 or more.
boost::asio::awaitable<HttpResponse> api_route(HttpRequest request, std::string host, std::shared_ptr<Core> core,
                                               handler::Provider provider, std::optional<std::string> upstream,
                                               bool ignore_disabled, Channel channel);

// While Kelp is paused: the refusal, already recorded (blocked, "proxy_paused"), to send as it is.
// None while it runs.
std::optional<HttpResponse> refuse_gated(Core& core, std::string_view route);

// One desktop chat-site exchange as its route reports it, recorded under the Claude site and the
// channel desktop when it is worth a record: something redacted or restored, an outcome of
// warned, blocked, error or rate_limited, or an error code.
void note_signal(Core& core, std::string_view route, kelp_config::Mode mode, Outcome outcome,
                 const KindCounts& redacted, std::uint64_t restored, std::optional<std::uint16_t> upstream_status,
                 std::optional<std::string_view> code);

}  // namespace kelp_proxy::listen
