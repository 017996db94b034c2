#include "config/value_text.h"

#include <boost/json/value.hpp>

#include "text/json.h"
#include "text/quote.h"

namespace kelp_config {

std::string describe_json(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::int64: return "integer `" + std::to_string(v.get_int64()) + "`";
    case boost::json::kind::uint64: return "integer `" + std::to_string(v.get_uint64()) + "`";
    case boost::json::kind::double_: {
      std::string s = "floating point `";
      kelp_text::json::write_double(v.get_double(), s);
      s += '`';
      return s;
    }
    case boost::json::kind::string: return "string " + kelp_text::quoted(v.get_string());
    case boost::json::kind::array: return "sequence";
    case boost::json::kind::object: return "map";
  }
  return {};
}

}  // namespace kelp_config
