#pragma once
// The limits a configuration must keep beyond what reading enforces: the version, a listen
// address others cannot reach, ports, sizes, upstream addresses, the note's length, the document
// limits, the recent-values count and the custom outbound proxy.
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.h"

namespace kelp_config {

// The message of the first broken rule, or none.
std::optional<std::string> validate_settings(const Settings& s);

// Whether an upstream may be used: any https:// address, or plain http:// whose host is exactly
// localhost, 127.0.0.1 or [::1] (with an optional port); user info and anything else in the
// host part are refused, so a name such as "localhost:x@remote.example" cannot pass.
bool upstream_allowed(std::string_view url);

}  // namespace kelp_config
