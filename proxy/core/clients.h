#pragma once
// The upstream HTTP clients, built from the settings: one per provider, with that provider's time
// limits, and the network settings (outbound proxy, extra root certificates) applied to every
// client Kelp builds through `with_network`. A Clients value is immutable; the core keeps the
// current pair in a Holder and swaps in a new one on every configuration apply and after a failed
// send, while requests that hold the old pair finish on it.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "config/settings.h"
#include "net/client.h"
#include "platform/expected.h"
#include "platform/holder.h"

namespace kelp_proxy {

// Applies the network settings to `builder`: TCP keep-alive every 15 seconds; the proxy of the
// environment ("system"), none at all ("none", even when the environment names one) or
// `proxy_url` for every request ("custom"); and every certificate of `extra_ca_file` trusted as a
// root beside the system's. Errors: "network.proxy_url: {}" with the URL parser's text;
// "{path}: {}" when the CA file cannot be read or parsed.
//
// A proxy, of the environment or the settings, at one of `own_ports` of this machine is one of
// Kelp's own listeners: sending through it would bring each request back to Kelp, which sends it
// on through the same proxy again, without end. Such a proxy is ignored: the client connects
// directly, and a warning says so (once for each such proxy).
kelp::expected<kelp_net::ClientBuilder, std::string> with_network(kelp_net::ClientBuilder builder,
                                                                  const kelp_config::Network& network,
                                                                  std::span<const std::uint16_t> own_ports = {});

// The ports of Kelp's own listeners under `settings`: the gateway, the administration service and
// the desktop interception.
std::vector<std::uint16_t> own_ports(const kelp_config::Settings& settings);

// One provider client: the connect time-out, the read time-out (the longest pause between two
// pieces of an answer; a reply that keeps flowing is never cut), then the network settings.
// Provider clients follow redirects only within the provider's own origin, so the user's API
// key never reaches another host.
kelp::expected<kelp_net::Client, std::string> build_client(
    std::uint64_t connect_timeout_secs, std::uint64_t idle_timeout_secs, const kelp_config::Network& network,
    kelp_net::Redirects redirects = kelp_net::Redirects::same_origin, std::span<const std::uint16_t> own_ports = {});

struct Clients {
  kelp_net::Client anthropic;
  kelp_net::Client openai;
  // The desktop interception's client to the hosts the apps asked for: the Anthropic provider's
  // time limits, and no redirect followed (the app follows one itself if it wants to).
  kelp_net::Client interception;

  // Builds the Anthropic client, the OpenAI one, then the interception's; the first failure is
  // the result.
  static kelp::expected<Clients, std::string> build(const kelp_config::Settings& settings);
};

// Builds a new pair from `settings` and swaps it into `current` ("upstream clients rebuilt").
// On failure the clients in use stay and the error text is returned.
kelp::expected<void, std::string> refresh_clients(kelp::Holder<Clients>& current, const kelp_config::Settings& settings);

}  // namespace kelp_proxy
