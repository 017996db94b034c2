#include "docs/format.h"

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

}  // namespace kelp_docs
