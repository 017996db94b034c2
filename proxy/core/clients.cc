#include "proxy/core/clients.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace kelp_proxy {
namespace {

// Longer than anyone waits, and far from overflowing a count of milliseconds.
constexpr std::uint64_t kMaxSeconds = 100ull * 365 * 24 * 3600;

std::chrono::milliseconds seconds(std::uint64_t s) {
  return std::chrono::milliseconds(std::min(s, kMaxSeconds) * 1000);
}

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

kelp::expected<std::string, std::string> read_whole(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kelp::unexpected(path.string() + ": " + system_text(errno));
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return kelp::unexpected(path.string() + ": " + system_text(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

kelp::expected<kelp_net::ClientBuilder, std::string> with_network(kelp_net::ClientBuilder builder,
                                                                  const kelp_config::Network& network) {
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
  if (network.extra_ca_file) {
    auto pem = read_whole(*network.extra_ca_file);
    if (!pem) return kelp::unexpected(std::move(pem.error()));
    auto roots = kelp_net::RootCertificates::from_pem(*pem);
    if (!roots) return kelp::unexpected(network.extra_ca_file->string() + ": " + roots.error());
    builder.add_roots(std::move(*roots));
  }
  return builder;
}

kelp::expected<kelp_net::Client, std::string> build_client(std::uint64_t connect_timeout_secs,
                                                           std::uint64_t idle_timeout_secs,
                                                           const kelp_config::Network& network) {
  kelp_net::ClientBuilder builder;
  builder.connect_timeout(seconds(connect_timeout_secs))
      .read_timeout(seconds(idle_timeout_secs))
      .redirects(kelp_net::Redirects::same_origin);
  auto ready = with_network(std::move(builder), network);
  if (!ready) return kelp::unexpected(std::move(ready.error()));
  return ready->build();
}

kelp::expected<Clients, std::string> Clients::build(const kelp_config::Settings& settings) {
  const auto& p = settings.providers;
  auto anthropic = build_client(p.anthropic.connect_timeout_secs, p.anthropic.idle_timeout_secs, settings.network);
  if (!anthropic) return kelp::unexpected(std::move(anthropic.error()));
  auto openai = build_client(p.openai.connect_timeout_secs, p.openai.idle_timeout_secs, settings.network);
  if (!openai) return kelp::unexpected(std::move(openai.error()));
  return Clients{std::move(*anthropic), std::move(*openai)};
}

kelp::expected<void, std::string> refresh_clients(kelp::Holder<Clients>& current, const kelp_config::Settings& settings) {
  auto fresh = Clients::build(settings);
  if (!fresh) return kelp::unexpected(std::move(fresh.error()));
  current.store(std::make_shared<const Clients>(std::move(*fresh)));
  spdlog::info("upstream clients rebuilt");
  return {};
}

}  // namespace kelp_proxy
