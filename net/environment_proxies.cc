#include "net/environment_proxies.h"

#include <cstdlib>
#include <initializer_list>

namespace kelp_net::detail {

EnvironmentProxies EnvironmentProxies::read(const std::function<const char*(const char*)>& get) {
  auto first = [&](std::initializer_list<const char*> names) {
    for (const char* name : names)
      if (const char* v = get(name); v && *v) return std::string(v);
    return std::string();
  };
  EnvironmentProxies out;
  out.http = first({"http_proxy", "all_proxy", "ALL_PROXY"});
  out.https = first({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  out.no_proxy = first({"no_proxy", "NO_PROXY"});
  return out;
}

EnvironmentProxies EnvironmentProxies::read() {
  return read([](const char* name) -> const char* { return std::getenv(name); });
}

}  // namespace kelp_net::detail
