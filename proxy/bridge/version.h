#pragma once
// The application's version as the browser side sees it (status answers and the host's "ping").
#include <string_view>

namespace kelp_proxy {

inline constexpr std::string_view kVersion = "0.1.34";

}  // namespace kelp_proxy
