#pragma once
// Internal to the client: the proxy a client that follows the environment gives each exchange.
#include <functional>
#include <string>

namespace kelp_net::detail {

// The environment's proxy variables, read once when a client is built and handed to libcurl as
// options with each exchange. Left to itself, libcurl searches the whole environment for them
// again on every exchange; from these options it makes the choice it would have made: for a
// scheme, <scheme>_proxy (for https then HTTPS_PROXY; never HTTP_PROXY, which a web server's CGI
// client can set), then all_proxy, then ALL_PROXY; the hosts that go direct from no_proxy, else
// NO_PROXY. A variable set to the empty text counts as unset.
struct EnvironmentProxies {
  std::string http;      // "" for none
  std::string https;     // "" for none
  std::string no_proxy;  // "" for none

  // Reads them through `get`, which answers like getenv: null for a variable that is not set.
  static EnvironmentProxies read(const std::function<const char*(const char*)>& get);
  // From the process's environment.
  static EnvironmentProxies read();

  const std::string& for_scheme(bool https_scheme) const { return https_scheme ? https : http; }
};

}  // namespace kelp_net::detail
