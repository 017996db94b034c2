#pragma once
// Sending a decrypted desktop-app request on to the host it was meant for, and turning the host's
// answer into the answer for the app. Two roads: `exchange`, buffered, for the routes that rewrite
// a request or restore an answer; `forward_stream`, for everything passed through unchanged,
// whose answer streams back piece by piece (through a capture copy when capture is on). The
// upstream client follows the settings in force, and a request is sent a second time (with a new
// client) only when the first attempt certainly never reached the host.
//
// Nothing here records activity: the routes decide what is recorded.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/client.h"
#include "platform/expected.h"
#include "proxy/http/http_message.h"

namespace kelp_proxy {
class Core;
}

namespace kelp_proxy::listen {

// The request a buffered route sends.
struct Prepared {
  Headers headers;     // copy_headers(..., true) of the app's headers
  std::string path;    // path and query as received; "/" when empty
  std::string body;    // the rewritten body, or the body as received
  std::string method;  // as received
};

// The host's whole answer on the buffered road.
struct UpstreamAnswer {
  std::uint16_t status = 0;
  Headers headers;  // as the client delivered them (a decoded body has no content-encoding)
  std::string body;
};

// A route's request rewrite: the bytes to send, or an answer to give the app instead.
using Rewrite = std::function<kelp::expected<std::string, HttpResponse>(std::string_view body)>;

inline constexpr std::string_view kTooLarge = "The request body is larger than the proxy allows.";
inline constexpr std::string_view kUnreadableBody = "The request body could not be read.";
inline constexpr std::string_view kSiteUnreachable = "Kelp could not reach the site.";
inline constexpr std::string_view kNotOnHost = "Kelp only forwards a path on the host the app connected to.";
// Rewrites of bodies this long or longer run through cpu_bound.
inline constexpr std::size_t kRewriteInPlace = 65'535;
// The buffered road reads an answer whole up to this many bytes; a longer one goes to the app
// unchanged as it streams, since it cannot be restored or kept whole.
inline constexpr std::size_t kBufferedAnswerLimit = std::size_t{64} << 20;

// "https://{host}{target}" ("/" for an empty target) when that address is on the host the app
// connected to: the host a plain DNS name (dns_name), the target a path ("/" first). None for
// anything else: a target "@127.0.0.1:9/x" or ":8443/x", or a "/", "#" or "?" in the host, would
// send the app's request, its cookies with it, to another host or port.
std::optional<std::string> upstream_url(std::string_view host, std::string_view target);

// The core's interception client: the Anthropic provider's time limits, no redirects followed
// and the network settings applied, built with the other upstream clients and rebuilt with them on
// every configuration apply. Exchanges share it and its connections; one already running keeps
// the client it started with.
kelp::expected<kelp_net::Client, std::string> upstream_client(const Core& core);
// The core's clients rebuilt from the settings in force, and the new interception client: the
// retry after a failed send, which must not go out on the connections that just failed. The
// error text when they cannot be built.
kelp::expected<kelp_net::Client, std::string> fresh_upstream_client(Core& core);

// Sends `prepared` to "https://{host}{path}" with "accept-encoding: identity" and reads the whole
// answer. The error alternative is an answer for the app as it stands: 502 texts naming the
// Claude site when the host cannot be reached or its answer is cut off, or an answer longer than
// kBufferedAnswerLimit passed on unchanged as it streams.
boost::asio::awaitable<kelp::expected<UpstreamAnswer, HttpResponse>> exchange(std::shared_ptr<Core> core,
                                                                              std::string host, Prepared prepared);

// The first half of `exchange`: `prepared` sent, and the host's answer with its body still to
// come, for a route that restores the answer as it streams. The error alternative is exchange's
// "could not reach" answer (or 400 kNotOnHost for an address off the host).
boost::asio::awaitable<kelp::expected<kelp_net::Response, HttpResponse>> send_prepared(std::shared_ptr<Core> core,
                                                                                      std::string host,
                                                                                      Prepared prepared);
// The second half of `exchange`: the answer read whole, or exchange's answer in its place (502
// when it broke off, the answer streaming on unchanged past kBufferedAnswerLimit).
boost::asio::awaitable<kelp::expected<UpstreamAnswer, HttpResponse>> read_answer(kelp_net::Response response);
// Why a buffered exchange gave its own answer, as the activity record names it: "upstream_cut" or
// "upstream_unreachable"; none when the host's answer is passed on as it streams (too long to
// keep), or for any other answer.
std::optional<std::string_view> exchange_failure(const HttpResponse& answer);

// Passes the request to "https://{host}{target}" unchanged (but for the connection-level
// headers) and streams the answer back. With capture on the body is read first (within
// max_body) and the exchange copied into a capture file; with capture off an answer of status
// 400 or more is read whole (up to the capture bound), kept as an error file and answered whole.
// Never fails: every failure is an answer.
boost::asio::awaitable<HttpResponse> forward_stream(std::shared_ptr<Core> core, std::string host,
                                                    HttpRequest request);

// proxy.max_body_mb in bytes.
std::uint64_t max_body(const Core& core);
// The whole body when it holds at most `limit` bytes (a missing body is empty): too_large past
// the limit, broken when it could not be read.
boost::asio::awaitable<kelp::expected<std::string, BodyError>> collect_limited(RequestBody* body, std::uint64_t limit);
// The answer to a body collect_limited refused: 413 kTooLarge or 400 kUnreadableBody.
HttpResponse refused_body(BodyError error);

// The headers to send on, without the twelve connection-level names (and accept-encoding when
// buffered); names compared without regard to case, values byte for byte, order kept.
Headers copy_headers(const Headers& headers, bool buffered);
// The host's headers to pass to the app: the same twelve left out (and content-encoding when
// buffered).
Headers response_headers(const Headers& headers, bool buffered);

// A text answer (content type "text/plain; charset=utf-8").
HttpResponse plain(std::uint16_t status, std::string_view text);
// A whole answer with response_headers(..., true) and its own content-length.
HttpResponse buffered(std::uint16_t status, const Headers& upstream_headers, std::string body);

// The first half of a buffered route: the body collected within max_body (else 413 or 400),
// rewritten when the route rewrites and the body is not empty, and the request made ready.
boost::asio::awaitable<kelp::expected<Prepared, HttpResponse>> prepare(std::shared_ptr<Core> core,
                                                                       HttpRequest& request, bool rewrites,
                                                                       const Rewrite& rewrite);
// Runs `rewrite` at once for a small body, through cpu_bound for one of 65,536 bytes or more.
kelp::expected<std::string, HttpResponse> rewrite_sized(std::string_view body, const Rewrite& rewrite);

// The end of a buffered exchange: the capture (whole with capture on, an error file with capture
// off and status 400 or more), then buffered(status, headers, final_body). `app_body` is the body
// as the app sent it when the route kept a copy, else empty.
HttpResponse finish_captured(const Core& core, std::string_view host, const Prepared& prepared,
                             const UpstreamAnswer& upstream, std::string_view app_body, std::string final_body);

}  // namespace kelp_proxy::listen
