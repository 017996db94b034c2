#pragma once
// The browser-extension endpoints under "/_kelp/web/", served on the gateway listener behind its
// guard. Every route first passes `check`: no Origin (web pages never reach these endpoints; the
// native-messaging host sends none), then the admin token as "Bearer {token}". Bodies are JSON
// of at most 64 MiB.
#include <boost/json/object.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/hosts.h"
#include "proxy/bridge/admin_token.h"
#include "proxy/core/clock.h"
#include "proxy/http/http_message.h"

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

// What every route of one router shares.
struct WebState {
  std::shared_ptr<Core> core;
  std::shared_ptr<admin::TokenHolder> token;
};

// The routes of the browser endpoints over `core`; loads (or creates) the admin token now.
std::vector<Route> router(std::shared_ptr<Core> core);

// The refusal of `request`, or none when it may go on to its route.
std::optional<HttpResponse> check(WebState& state, const HttpRequest& request);

// `status` with a JSON body whose only member `error` holds `message`.
HttpResponse deny(int status, std::string_view message);

// The status answer: version, running, mode, fail_closed, sites, capture, documents.
boost::json::object status_view(const Core& core);

namespace documents {
// The document settings and file types as the browser side sees them.
boost::json::object view(const Core& core);
}  // namespace documents

}  // namespace kelp_proxy::web
