#include "proxy/core/clients.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "platform/read_file.h"

namespace kelp_proxy {
namespace {

// Longer than anyone waits, and far from overflowing a count of milliseconds.
constexpr std::uint64_t kMaxSeconds = 100ull * 365 * 24 * 3600;

std::chrono::milliseconds seconds(std::uint64_t s) {
  return std::chrono::milliseconds(std::min(s, kMaxSeconds) * 1000);
}

// Larger than any bundle of roots (the whole public set is a few hundred KB).
constexpr std::size_t kMaxCaFileBytes = std::size_t{4} << 20;

// Whether `proxy` is one of Kelp's own listeners; the first time each one is found, a warning.
bool own_listener(const std::string& proxy, std::span<const std::uint16_t> own_ports) {
  const auto port = kelp_net::loopback_proxy_port(proxy);
  if (!port || std::find(own_ports.begin(), own_ports.end(), *port) == own_ports.end()) return false;
  static std::mutex mu;
  static std::set<std::string> warned;  // guarded by mu
  std::lock_guard lock(mu);
  if (warned.insert(proxy).second)
    spdlog::warn("the outbound proxy {} is one of Kelp's own listeners; it is ignored and Kelp connects directly",
                 proxy);
  return true;
}

}  // namespace

kelp::expected<kelp_net::ClientBuilder, std::string> with_network(kelp_net::ClientBuilder builder,
                                                                  const kelp_config::Network& network,
                                                                  std::span<const std::uint16_t> own_ports) {
  builder.tcp_keepalive(std::chrono::seconds(15));
  switch (network.outbound_proxy) {
    case kelp_config::OutboundProxy::system:
      break;  // the client's own choice: the proxy named in the environment
    case kelp_config::OutboundProxy::none:
      builder.no_proxy();
      break;
    case kelp_config::OutboundProxy::custom:
      if (auto ok = builder.proxy(network.proxy_url.value_or("")); !ok)
        return kelp::unexpected("network.proxy_url: " + ok.error());
      break;
  }
  if (!own_ports.empty()) {
    const bool http_own = own_listener(builder.proxy_for(false), own_ports);
    const bool https_own = own_listener(builder.proxy_for(true), own_ports);
    if (http_own || https_own) builder.no_proxy();
  }
  if (network.extra_ca_file) {
    // Read as every other file someone else may have put in place: a regular file, bounded, so a
    // pipe or a device named here neither blocks the start nor fills memory.
    auto pem = kelp_platform::read_regular_file(*network.extra_ca_file, kMaxCaFileBytes);
    if (!pem) return kelp::unexpected(network.extra_ca_file->string() + ": " + pem.error().text);
    auto roots = kelp_net::RootCertificates::from_pem(*pem);
    if (!roots) return kelp::unexpected(network.extra_ca_file->string() + ": " + roots.error());
    builder.add_roots(std::move(*roots));
  }
  return builder;
}

kelp::expected<kelp_net::Client, std::string> build_client(std::uint64_t connect_timeout_secs,
                                                           std::uint64_t idle_timeout_secs,
                                                           const kelp_config::Network& network,
                                                           kelp_net::Redirects redirects,
                                                           std::span<const std::uint16_t> own_ports) {
  kelp_net::ClientBuilder builder;
  builder.connect_timeout(seconds(connect_timeout_secs)).read_timeout(seconds(idle_timeout_secs)).redirects(redirects);
  auto ready = with_network(std::move(builder), network, own_ports);
  if (!ready) return kelp::unexpected(std::move(ready.error()));
  return ready->build();
}

kelp::expected<Clients, std::string> Clients::build(const kelp_config::Settings& settings) {
  const auto& p = settings.providers;
  const std::vector<std::uint16_t> own = own_ports(settings);
  auto anthropic = build_client(p.anthropic.connect_timeout_secs, p.anthropic.idle_timeout_secs, settings.network,
                                kelp_net::Redirects::same_origin, own);
  if (!anthropic) return kelp::unexpected(std::move(anthropic.error()));
  auto openai = build_client(p.openai.connect_timeout_secs, p.openai.idle_timeout_secs, settings.network,
                             kelp_net::Redirects::same_origin, own);
  if (!openai) return kelp::unexpected(std::move(openai.error()));
  auto interception = build_client(p.anthropic.connect_timeout_secs, p.anthropic.idle_timeout_secs, settings.network,
                                   kelp_net::Redirects::none, own);
  if (!interception) return kelp::unexpected(std::move(interception.error()));
  return Clients{std::move(*anthropic), std::move(*openai), std::move(*interception)};
}

std::vector<std::uint16_t> own_ports(const kelp_config::Settings& settings) {
  return {settings.proxy.port, settings.admin.port, settings.interception.port};
}

kelp::expected<void, std::string> refresh_clients(kelp::Holder<Clients>& current, const kelp_config::Settings& settings) {
  auto fresh = Clients::build(settings);
  if (!fresh) return kelp::unexpected(std::move(fresh.error()));
  current.store(std::make_shared<const Clients>(std::move(*fresh)));
  spdlog::info("upstream clients rebuilt");
  return {};
}

}  // namespace kelp_proxy
