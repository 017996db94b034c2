#include "config/settings_json.h"

#include <boost/json/value.hpp>

#include "config/settings_fields.h"
#include "text/conf_json.h"
#include "text/json.h"

namespace kelp_config {

kelp::expected<boost::json::value, std::string> settings_to_json(const Settings& s) {
  return settings_fields::to_json(s);
}

kelp::expected<void, std::string> write_settings_json(const Settings& s, std::string& out) {
  auto v = settings_to_json(s);
  if (!v) return kelp::unexpected(v.error());
  kelp_text::json::write(*v, out);
  return {};
}

kelp::expected<Settings, std::string> settings_from_json(const boost::json::value& v) {
  return kelp_text::conf::read_json_value<Settings>(v, settings_fields::read, kelp_text::conf::Wording::json);
}

}  // namespace kelp_config
