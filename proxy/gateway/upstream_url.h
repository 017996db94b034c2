#pragma once
// The provider address a request goes to. The path is forwarded exactly as the client wrote it
// (percent-encoding kept: "%2F", "%3F" or "%20" reach the provider as sent), and the adapter is
// chosen on that same text; a path with dot segments is refused, so the provider cannot resolve
// it to another endpoint than the one whose format Kelp applied.
#include <optional>
#include <string>
#include <string_view>

namespace kelp_proxy::handler {

// Whether a segment of `path` is "." or "..", also written with "%2E" or "%2e".
bool has_dot_segment(std::string_view path);

// base (every trailing "/" removed) + "/" + path (every leading "/" removed) + "?" + query when
// there is a query, even an empty one.
std::string upstream_url(std::string_view base, std::string_view path, std::optional<std::string_view> query);

}  // namespace kelp_proxy::handler
