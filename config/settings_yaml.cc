#include "config/settings_yaml.h"

#include <boost/json/value.hpp>

#include "config/settings_fields.h"
#include "config/settings_json.h"
#include "config/yaml_emit.h"
#include "text/conf_yaml.h"

namespace kelp_config {

kelp::expected<std::string, std::string> settings_to_yaml(const Settings& s) {
  auto v = settings_to_json(s);
  if (!v) return kelp::unexpected(v.error());
  return yaml_block(*v);
}

kelp::expected<Settings, std::string> settings_from_yaml(std::string_view text) {
  return kelp_text::conf::read_yaml<Settings>(text, settings_fields::read);
}

}  // namespace kelp_config
