#include "config/value_text.h"

#include <boost/json/value.hpp>

#include "engine/json.h"
#include "engine/quote.h"

namespace kelp_config {

std::string describe_json(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::int64: return "integer `" + std::to_string(v.get_int64()) + "`";
    case boost::json::kind::uint64: return "integer `" + std::to_string(v.get_uint64()) + "`";
    case boost::json::kind::double_: {
      std::string s = "floating point `";
      kelp_engine::json::write_double(v.get_double(), s);
      s += '`';
      return s;
    }
    case boost::json::kind::string: return "string " + kelp_engine::quoted(v.get_string());
    case boost::json::kind::array: return "sequence";
    case boost::json::kind::object: return "map";
  }
  return {};
}

std::string expected_names(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) {
    out += '`';
    out += names[0];
    out += '`';
    return out;
  }
  if (names.size() == 2) {
    out += '`';
    out += names[0];
    out += "` or `";
    out += names[1];
    out += '`';
    return out;
  }
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

}  // namespace kelp_config
