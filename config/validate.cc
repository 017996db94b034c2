#include "config/validate.h"

namespace kelp_config {

bool upstream_allowed(std::string_view url) {
  if (url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
  std::string_view rest = url.substr(7);
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  for (const std::string_view host : {"localhost", "127.0.0.1", "[::1]"}) {
    if (!authority.starts_with(host)) continue;
    const std::string_view port = authority.substr(host.size());
    if (port.empty()) return true;
    if (port.front() != ':') return false;
    for (const char c : port.substr(1))
      if (c < '0' || c > '9') return false;
    return true;
  }
  return false;
}

namespace {

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::optional<std::string> validate_settings(const Settings& s) {
  if (s.version != 1) return "unsupported config version " + std::to_string(s.version);
  if (!s.proxy.allow_non_loopback && !s.proxy.listen.is_loopback())
    return "proxy.listen is " + s.proxy.listen.to_string() +
           ", which other machines can reach; set proxy.allow_non_loopback to allow it";
  if (s.proxy.port == 0 || s.admin.port == 0 || s.proxy.port == s.admin.port)
    return std::string("proxy.port and admin.port must be set and different");
  if (s.proxy.max_body_mb == 0 || s.vault.ttl_days == 0)
    return std::string("proxy.max_body_mb and vault.ttl_days must be at least 1");
  if (!upstream_allowed(s.providers.anthropic.upstream))
    return std::string("providers.anthropic.upstream must be an https:// URL (plain http is only allowed for localhost)");
  if (!upstream_allowed(s.providers.openai.upstream))
    return std::string("providers.openai.upstream must be an https:// URL (plain http is only allowed for localhost)");
  constexpr std::size_t kMaxExplanation = 4000;
  if (s.behavior.placeholder_explanation && scalar_count(*s.behavior.placeholder_explanation) > kMaxExplanation)
    return "behavior.placeholder_explanation is longer than " + std::to_string(kMaxExplanation) + " characters";
  const Documents& d = s.documents;
  if (d.max_mb < 1 || d.max_mb > 1024 || d.max_pages < 1 || d.max_pages > 10000 || d.timeout_secs < 1 ||
      d.timeout_secs > 600)
    return std::string("documents: max_mb must be 1\u20131024, max_pages 1\u201310000 and timeout_secs 1\u2013600");
  if (s.app.recent_values_count < 1 || s.app.recent_values_count > 50)
    return std::string("app.recent_values_count must be 1\u201350");
  if (s.network.outbound_proxy == OutboundProxy::custom && !s.network.proxy_url)
    return std::string("network.proxy_url is required when outbound_proxy is custom");
  return std::nullopt;
}

}  // namespace kelp_config
