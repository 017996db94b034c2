#include "proxy/gateway/headers.h"

#include <array>

#include "net/text.h"

namespace kelp_proxy::handler {

namespace {

constexpr std::array<std::string_view, 10> kConnectionFields = {
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te",
    "trailer",    "transfer-encoding", "upgrade",     "host",                "content-length"};

// What Anthropic's API keys begin with.
constexpr std::string_view kAnthropicKeyPrefix = "sk-ant-api";

bool connection_field(std::string_view name) {
  for (std::string_view f : kConnectionFields)
    if (name == f) return true;
  return false;
}

Headers filtered(const Headers& in, std::string_view also_dropped) {
  Headers out;
  out.reserve(in.size());
  for (const Header& h : in) {
    std::string name = kelp_net::ascii_lower(h.name);
    if (connection_field(name) || name == also_dropped) continue;
    out.push_back({std::move(name), h.value});
  }
  return out;
}

}  // namespace

Headers forward_headers(const Headers& request) { return filtered(request, "accept-encoding"); }

Headers response_headers(const Headers& answer) { return filtered(answer, "content-encoding"); }

void bearer_key_to_x_api_key(Headers& headers) {
  if (first_value(headers, "x-api-key")) return;
  auto auth = first_value(headers, "authorization");
  if (!auth || !visible_ascii(*auth)) return;
  const auto space = auth->find(' ');
  if (space == std::string_view::npos) return;
  if (!kelp_net::iequals(auth->substr(0, space), "Bearer")) return;
  std::string_view rest = auth->substr(space + 1);
  if (!rest.starts_with(kAnthropicKeyPrefix)) return;
  // Surrounding white space goes; a tab inside a key would not be a valid header value.
  std::string key(kelp_net::trim(rest));
  if (key.find('\t') != std::string::npos) return;
  std::erase_if(headers, [](const Header& h) { return h.name == "authorization"; });
  headers.push_back({"x-api-key", std::move(key)});
}

}  // namespace kelp_proxy::handler
