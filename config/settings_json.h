#pragma once
// The settings' JSON form: the same keys as config.yaml in declaration order, unset optional
// values as null, the legacy app keys never written. The window, the admin API, merge patches and
// policy locks work on it.
#include <boost/json/fwd.hpp>
#include <string>

#include "config/settings.h"
#include "platform/expected.h"

namespace kelp_config {

// Fails only for a path that is not UTF-8: "path contains invalid UTF-8 characters".
[[nodiscard]] kelp::expected<boost::json::value, std::string> settings_to_json(const Settings& s);
// The same form as compact JSON text appended to `out` (nothing is appended on failure).
[[nodiscard]] kelp::expected<void, std::string> write_settings_json(const Settings& s, std::string& out);

// Reads the JSON form back. Records may be objects or arrays of their fields in order; missing
// keys take their defaults; the first problem ends the reading with its message, which names no
// location and describes values in JSON's words ("invalid type: null, expected a boolean").
[[nodiscard]] kelp::expected<Settings, std::string> settings_from_json(const boost::json::value& v);

}  // namespace kelp_config
