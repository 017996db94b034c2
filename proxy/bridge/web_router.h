#pragma once
// The browser-extension endpoints under "/_kelp/web/", served on the gateway listener behind its
// guard. Every route first passes `check`: no Origin (web pages never reach these endpoints; the
// native-messaging host sends none), then the admin token as "Bearer {token}". Bodies are JSON
// of at most 64 MiB.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/hosts.h"
#include "proxy/bridge/admin_token.h"
#include "proxy/core/clock.h"
#include "platform/expected.h"
#include "proxy/http/http_message.h"
#include "web/documents.h"
#include "web/session.h"

namespace kelp_proxy {
class Core;
}

namespace kelp_proxy::web {

inline constexpr std::string_view kPrefix = "/_kelp/web/";
inline constexpr std::size_t kBodyLimit = std::size_t{64} << 20;
// The largest document the browser side may send: its base64 form and the request's other
// members must fit the body limit (4 bytes of base64 per 3 of file, 1 MiB left for the rest).
inline constexpr std::uint32_t kMaxDocumentMb = static_cast<std::uint32_t>((kBodyLimit - (std::size_t{1} << 20)) / 4 * 3 >> 20);

// The two chat sites as the browser side names them (`site` values, keys of the status's `sites`).
inline constexpr std::string_view kClaudeSite = kelp_config::kClaudeDomain;
inline constexpr std::string_view kChatgptSite = kelp_config::kChatGptDomain;

using kelp_proxy::Route;

// The reply sessions of one router. The mutex is held only to file, take or put back a session,
// never while a reply is restored: a session being worked on is out of the map.
struct SessionMap {
  std::mutex mu;
  kelp_web::session::Sessions sessions;
};

// The object a capture file holds, built when the writer gets to it (called once): an ended
// reply's object holds the whole reply, twice, and building it would otherwise hold up the
// answer to the reply's last piece.
using CaptureObject = std::function<boost::json::object()>;

// Writes one capture file of the browser side: the data directory, then host, method, HTTP
// status (0 for none) and path, which name the file, and the object it holds. Reports nothing.
using CaptureWriter = std::function<void(const std::filesystem::path& data_dir, std::string_view host,
                                         std::string_view method, std::uint16_t status, std::string_view path,
                                         CaptureObject object)>;

// What every route of one router shares; copies share the same maps.
struct WebState {
  std::shared_ptr<Core> core;
  std::shared_ptr<SessionMap> sessions;
  std::shared_ptr<kelp_web::documents::Drafts> drafts;
  std::shared_ptr<admin::TokenHolder> token;
  CaptureWriter capture;
};

// The routes of the browser endpoints over `core`, with empty session and draft maps; loads (or
// creates) the admin token now. Captures go to `capture`, by default the capture directory
// (written in order on a thread of their own, so that no answer waits for the disk).
std::vector<Route> router(std::shared_ptr<Core> core, CaptureWriter capture = {});

// The refusal of `request`, or none when it may go on to its route.
std::optional<HttpResponse> check(WebState& state, const HttpRequest& request);

// The JSON body of a POST that passed `check`, or the answer: the guard's refusal, 405 for
// another method, or the refusal of the body.
boost::asio::awaitable<kelp::expected<boost::json::value, HttpResponse>> posted(WebState& state,
                                                                                 HttpRequest& request);

// A 200 answer of compact JSON.
HttpResponse json_answer(std::string json);

// `status` with a JSON body whose only member `error` holds `message`.
HttpResponse deny(int status, std::string_view message);

// The status answer: version, running, mode, fail_closed, sites, capture, documents.
boost::json::object status_view(const Core& core);

namespace documents {
// The document settings and file types as the browser side sees them.
boost::json::object view(const Core& core);
}  // namespace documents

}  // namespace kelp_proxy::web
