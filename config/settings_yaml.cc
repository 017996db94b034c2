#include "config/settings_yaml.h"

#include <boost/json/value.hpp>

#include "config/settings_json.h"
#include "config/yaml_emit.h"

namespace kelp_config {

kelp::expected<std::string, std::string> settings_to_yaml(const Settings& s) {
  auto v = settings_to_json(s);
  if (!v) return kelp::unexpected(v.error());
  return yaml_block(*v);
}

}  // namespace kelp_config
