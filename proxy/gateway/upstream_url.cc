#include "proxy/gateway/upstream_url.h"

namespace kelp_proxy::handler {

namespace {

// The segment with each "%2E"/"%2e" read as "."; anything else stays as written.
bool is_dots(std::string_view segment) {
  std::size_t dots = 0;
  for (std::size_t i = 0; i < segment.size();) {
    if (segment[i] == '.') {
      ++i;
    } else if (segment.substr(i, 3) == "%2E" || segment.substr(i, 3) == "%2e") {
      i += 3;
    } else {
      return false;
    }
    if (++dots > 2) return false;
  }
  return dots == 1 || dots == 2;
}

}  // namespace

bool has_dot_segment(std::string_view path) {
  while (true) {
    const auto slash = path.find('/');
    if (is_dots(path.substr(0, slash))) return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

std::string upstream_url(std::string_view base, std::string_view path, std::optional<std::string_view> query) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url;
  url.reserve(base.size() + path.size() + (query ? query->size() + 2 : 1));
  url.append(base).append("/").append(path);
  if (query) url.append("?").append(*query);
  return url;
}

}  // namespace kelp_proxy::handler
