#include "docs/format.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <string>

#include "text/unicode.h"

namespace kelp_docs {

bool Format::matches_name(std::string_view file_name) const {
  const std::string name = kelp_text::unicode::to_lower(file_name);
  std::string_view last(name);
  if (std::size_t slash = last.find_last_of("/\\"); slash != std::string_view::npos) last.remove_prefix(slash + 1);

  std::string_view ext, dot_name;
  if (std::size_t dot = last.rfind('.'); dot != std::string_view::npos && dot != 0 && dot + 1 != last.size())
    ext = last.substr(dot + 1);
  if (!last.empty() && last.front() == '.') {
    dot_name = last.substr(1);
    dot_name = dot_name.substr(0, dot_name.find('.'));
  }
  auto listed = [&](std::string_view s) {
    return !s.empty() && std::find(extensions.begin(), extensions.end(), s) != extensions.end();
  };
  return listed(ext) || listed(dot_name);
}

boost::json::object to_json(const Format& f) {
  auto list = [](std::span<const std::string_view> items) {
    boost::json::array a;
    for (std::string_view s : items) a.emplace_back(s);
    return a;
  };
  boost::json::object o;
  o["name"] = f.name;
  o["label"] = f.label;
  o["extensions"] = list(f.extensions);
  o["mime_types"] = list(f.mime_types);
  o["guard"] = f.guard;
  return o;
}

}  // namespace kelp_docs
