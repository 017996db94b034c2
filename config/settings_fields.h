#pragma once
// The one description of the settings' keys: for every record of config.yaml its keys in order,
// each with its name, an old name it is still read under, its text in the schema and whether a
// file must give it. The JSON form, both readers (config.yaml's text and the JSON form), and the
// schema's member lists come from it; config.yaml is written from the JSON form. Adding a setting
// touches its record (settings.h), its line in settings_fields.cc and, where it has a rule,
// validate.cc.
#include <boost/json/fwd.hpp>
#include <string>

#include "config/json_schema.h"
#include "config/settings.h"
#include "platform/expected.h"
#include "text/conf_value.h"

namespace kelp_config::settings_fields {

// Reads the settings from the root of config.yaml's text or of the JSON form into `out`, which
// holds the defaults.
[[nodiscard]] kelp_text::conf::Status read(const kelp_text::conf::Value& v, Settings& out);

// The JSON form: every key but the legacy ones, in order; fails only for a path that is not
// UTF-8 ("path contains invalid UTF-8 characters").
[[nodiscard]] kelp::expected<boost::json::value, std::string> to_json(const Settings& s);

// The schema of the settings record (the legacy keys left out), the records and enumerations it
// names defined in `gen` in the order they are met.
boost::json::object schema(schema::Generator& gen);

}  // namespace kelp_config::settings_fields
