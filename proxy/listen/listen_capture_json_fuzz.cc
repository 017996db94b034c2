// Capture JSON from any headers and body: always valid JSON, never a credential header, and a
// body stored as text or base64 that gives back its bytes.
#include <boost/json.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/listen/capture.h"
#include "text/base64.h"
#include "text/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelp_proxy::capture;
  // header lines "name:value" until an empty line, then the body
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t split = in.find("\n\n");
  const std::string_view head = in.substr(0, split);
  const std::string_view body = split == std::string_view::npos ? std::string_view() : in.substr(split + 2);
  Headers headers;
  for (std::string_view rest = head; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos)
      headers.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  const boost::json::object h = headers_json(headers);
  for (std::string_view secret : {"cookie", "set-cookie", "authorization", "proxy-authorization", "x-api-key"})
    if (h.contains(secret)) std::abort();
  const boost::json::object b = body_json(body);
  boost::json::object both{{"headers", h}, {"body", b}};
  const std::string text = kelp_text::json::write_pretty(both);
  if (!kelp_text::json::parse(text)) std::abort();
  if (const auto* t = b.if_contains("text")) {
    if (t->as_string() != body) std::abort();
  } else {
    auto decoded = kelp_text::base64::decode(b.at("base64").as_string());
    if (!decoded || *decoded != body) std::abort();
  }
  return 0;
}
