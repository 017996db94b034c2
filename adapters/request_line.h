#pragma once
// Reading the request line of a chat website's call: the method compared without regard to
// letter case, the path without its query.
#include <string_view>

namespace kelp_adapters {

// Whether `method` is `want` (upper-case ASCII) in any mix of letter case.
constexpr bool method_is(std::string_view method, std::string_view want) {
  if (method.size() != want.size()) return false;
  for (std::size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != want[i]) return false;
  }
  return true;
}

// The path up to its first '?'.
constexpr std::string_view without_query(std::string_view path) { return path.substr(0, path.find('?')); }

}  // namespace kelp_adapters
