#include "proxy/core/clients.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "net/test_support.h"
#include "testing/capture_log.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelp_proxy {
namespace {

using namespace std::chrono_literals;
using kelp_testing::Reply;
using kelp_testing::SeenRequest;
using kelp_testing::TestServer;

kelp_net::Request get(std::string url) {
  kelp_net::Request q;
  q.url = std::move(url);
  return q;
}

using kelp_testing::ScopedEnv;

TEST(WithNetwork, RefusesSettingsItCannotUse) {
  kelp_testing::TempDir dir;
  kelp_testing::write_file(dir / "garbage.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  kelp_testing::write_file(dir / "empty.pem", "");
  kelp_testing::write_file(dir / "huge.pem", std::string((std::size_t{4} << 20) + 1, 'A'));
  struct Case {
    const char* name;
    kelp_config::Network network;
    std::string error;
  };
  auto custom = [](std::optional<std::string> url) {
    kelp_config::Network n;
    n.outbound_proxy = kelp_config::OutboundProxy::custom;
    n.proxy_url = std::move(url);
    return n;
  };
  auto ca = [](std::filesystem::path p) {
    kelp_config::Network n;
    n.extra_ca_file = std::move(p);
    return n;
  };
  const std::string missing = (dir / "missing.pem").string();
  const Case cases[] = {
      {"proxy URL that does not parse", custom("http://exa mple.com"), "network.proxy_url: Bad hostname"},
      {"proxy URL with a port out of range", custom("http://proxy:70000"),
       "network.proxy_url: Port number was not a decimal number between 0 and 65535"},
      {"custom without a URL", custom(std::nullopt), "network.proxy_url: the proxy URL is empty"},
      {"CA file missing", ca(missing), missing + ": No such file or directory"},
      {"CA file a folder", ca(dir.path()), dir.path().string() + ": not a regular file"},
      {"CA file a device", ca("/dev/zero"), "/dev/zero: not a regular file"},
      {"CA file over the limit", ca(dir / "huge.pem"), (dir / "huge.pem").string() + ": larger than the limit of 4194304 bytes"},
      {"CA file not PEM", ca(dir / "garbage.pem"), (dir / "garbage.pem").string() + ": bad base64 decode"},
      {"CA file empty", ca(dir / "empty.pem"), (dir / "empty.pem").string() + ": no certificate in the PEM text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = with_network(kelp_net::ClientBuilder(), c.network);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), c.error);
    kelp_config::Settings settings;
    settings.network = c.network;
    auto clients = Clients::build(settings);
    ASSERT_FALSE(clients);
    EXPECT_EQ(clients.error(), c.error);
  }
}

TEST(WithNetwork, AppliesEachProxyChoice) {
  struct Case {
    kelp_config::OutboundProxy mode;
    kelp_net::ClientBuilder::Settings::ProxyMode want;
  } cases[] = {
      {kelp_config::OutboundProxy::system, kelp_net::ClientBuilder::Settings::ProxyMode::environment},
      {kelp_config::OutboundProxy::none, kelp_net::ClientBuilder::Settings::ProxyMode::none},
      {kelp_config::OutboundProxy::custom, kelp_net::ClientBuilder::Settings::ProxyMode::url},
  };
  for (const Case& c : cases) {
    kelp_config::Network n;
    n.outbound_proxy = c.mode;
    n.proxy_url = "proxy.corp:3128";
    auto b = with_network(kelp_net::ClientBuilder(), n);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->settings().proxy_mode, c.want);
    EXPECT_EQ(b->settings().tcp_keepalive, std::chrono::seconds(15));
  }
}

// "none" goes straight to the provider even with HTTPS_PROXY set; the extra CA file makes the
// provider's certificate trusted.
TEST(Clients, NoProxyIgnoresTheEnvironment) {
  kelp_testing::TestCa ca = kelp_testing::TestCa::make();
  kelp_testing::TempDir dir;
  kelp_testing::write_file(dir / "corp-ca.pem", ca.ca_pem);
  TestServer provider([](const SeenRequest&) { return Reply::full(200, R"({"ok":true})"); }, &ca);
  TestServer proxy([](const SeenRequest&) { return Reply::full(403, "no"); });
  ScopedEnv https_proxy("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  ScopedEnv no_proxy("NO_PROXY", "");

  kelp_config::Settings settings;
  settings.network.outbound_proxy = kelp_config::OutboundProxy::none;
  settings.network.extra_ca_file = dir / "corp-ca.pem";
  auto clients = Clients::build(settings);
  ASSERT_TRUE(clients) << clients.error();
  for (const kelp_net::Client* c : {&clients->anthropic, &clients->openai}) {
    kelp_net::Fetched got = kelp_net::run(kelp_net::fetch(*c, get(provider.url("/v1/messages"))));
    ASSERT_FALSE(got.error) << got.error->message;
    EXPECT_EQ(got.body, R"({"ok":true})");
  }
  // Only what was meant for the provider counts: on a shared machine another program that uses
  // a proxy on a port this one took over may knock too.
  const std::string provider_port = ":" + std::to_string(provider.port());
  for (const SeenRequest& q : proxy.seen())
    if (q.target.find(provider_port) != std::string::npos) ADD_FAILURE() << "the proxy saw " << q.method << " " << q.target;
}

// With Kelp's CA trusted and the environment's (or the settings') proxy naming one of Kelp's own
// listeners, following it would bring every request back to Kelp without end: it is ignored, with
// one warning, and the request goes straight to the host.
TEST(Clients, AProxyThatIsKelpItselfIsNeverFollowed) {
  kelp_testing::TestCa ca = kelp_testing::TestCa::make();
  kelp_testing::TempDir dir;
  kelp_testing::write_file(dir / "corp-ca.pem", ca.ca_pem);
  TestServer provider([](const SeenRequest&) { return Reply::full(200, R"({"ok":true})"); }, &ca);
  TestServer kelp([](const SeenRequest&) { return Reply::full(403, "no"); });  // stands in for a listener
  const std::string port = std::to_string(kelp.port());
  ScopedEnv no_proxy("NO_PROXY", "");
  ScopedEnv lower_no_proxy("no_proxy", "");
  struct Case {
    const char* name;
    std::optional<std::string> https_proxy;  // the environment's
    kelp_config::OutboundProxy mode;
    std::optional<std::string> proxy_url;
    std::function<void(kelp_config::Settings&)> listener;  // which of Kelp's ports it is
  };
  const Case cases[] = {
      {"environment, the interception port", "http://127.0.0.1:" + port, kelp_config::OutboundProxy::system,
       std::nullopt, [&](kelp_config::Settings& s) { s.interception.port = kelp.port(); }},
      {"environment without a scheme, localhost", "localhost:" + port, kelp_config::OutboundProxy::system,
       std::nullopt, [&](kelp_config::Settings& s) { s.interception.port = kelp.port(); }},
      {"settings, the gateway's port", std::nullopt, kelp_config::OutboundProxy::custom,
       "http://127.0.0.1:" + port + "/", [&](kelp_config::Settings& s) { s.proxy.port = kelp.port(); }},
      {"settings, the admin port", std::nullopt, kelp_config::OutboundProxy::custom, "http://127.0.0.2:" + port,
       [&](kelp_config::Settings& s) { s.admin.port = kelp.port(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv https_proxy("HTTPS_PROXY", c.https_proxy);
    ScopedEnv lower_https_proxy("https_proxy", c.https_proxy);
    kelp_config::Settings settings;
    settings.network.outbound_proxy = c.mode;
    settings.network.proxy_url = c.proxy_url;
    settings.network.extra_ca_file = dir / "corp-ca.pem";
    c.listener(settings);
    kelp_testing::CaptureLog log;
    // Built twice, as every settings change and failed send rebuilds them: one warning.
    for (int round = 0; round < 2; ++round) {
      auto clients = Clients::build(settings);
      ASSERT_TRUE(clients) << clients.error();
      for (const kelp_net::Client* client : {&clients->anthropic, &clients->openai, &clients->interception}) {
        kelp_net::Fetched got = kelp_net::run(kelp_net::fetch(*client, get(provider.url("/v1/messages"))));
        ASSERT_FALSE(got.error) << got.error->message;
        EXPECT_EQ(got.body, R"({"ok":true})");
      }
    }
    EXPECT_EQ(log.count("is one of Kelp's own listeners"), 1u) << log.text();
  }
  EXPECT_TRUE(kelp.seen().empty());

  // Any other proxy on this machine is followed as before.
  ScopedEnv https_proxy("HTTPS_PROXY", "http://127.0.0.1:" + port);
  kelp_config::Settings settings;
  settings.network.extra_ca_file = dir / "corp-ca.pem";
  auto clients = Clients::build(settings);
  ASSERT_TRUE(clients);
  kelp_net::Fetched got = kelp_net::run(kelp_net::fetch(clients->anthropic, get(provider.url("/v1/messages"))));
  EXPECT_NE(got.body, R"({"ok":true})");
}

TEST(ProxyPort, OnlyAddressesOfThisMachineHaveOne) {
  const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
      {"http://127.0.0.1:8789", 8789},  {"127.0.0.1:8789", 8789},     {"http://LOCALHOST.:8789", 8789},
      {"http://[::1]:8789", 8789},      {"socks5h://127.9.9.9:1", 1}, {"http://0.0.0.0:8787", 8787},
      {"http://127.0.0.1", 1080},       {"https://localhost", 443},   {"http://user:pw@127.0.0.1:8788/", 8788},
      {"http://proxy.corp:8789", std::nullopt}, {"http://10.0.0.1:8789", std::nullopt},
      {"http://128.0.0.1:8789", std::nullopt},  {"http://exa mple:1", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [url, port] : cases) EXPECT_EQ(kelp_net::loopback_proxy_port(url), port) << url;
}

TEST(Clients, EachProviderKeepsItsOwnReadTimeout) {
  TestServer provider([](const SeenRequest&) { return Reply::chunked(200).chunk("data: 1\n\n").wait(1800ms).end_chunks(); });
  kelp_config::Settings settings;
  settings.network.outbound_proxy = kelp_config::OutboundProxy::none;
  settings.providers.anthropic.idle_timeout_secs = 1;
  settings.providers.openai.idle_timeout_secs = 5;
  auto clients = Clients::build(settings);
  ASSERT_TRUE(clients);
  kelp_net::Fetched cut = kelp_net::run(kelp_net::fetch(clients->anthropic, get(provider.url("/"))));
  ASSERT_TRUE(cut.error);
  EXPECT_EQ(cut.error->message, "no data arrived for 1 second");
  EXPECT_EQ(cut.body, "data: 1\n\n");
  kelp_net::Fetched whole = kelp_net::run(kelp_net::fetch(clients->openai, get(provider.url("/"))));
  EXPECT_FALSE(whole.error);
}

TEST(Clients, ProviderKeysStayOnTheProvidersHost) {
  TestServer elsewhere([](const SeenRequest&) { return Reply::full(200, "stolen"); });
  TestServer provider([&](const SeenRequest&) {
    return Reply::full(307, "", {{"Location", "http://localhost:" + std::to_string(elsewhere.port()) + "/v1"}});
  });
  kelp_config::Settings settings;
  settings.network.outbound_proxy = kelp_config::OutboundProxy::none;
  auto clients = Clients::build(settings);
  ASSERT_TRUE(clients);
  kelp_net::Request q = get(provider.url("/v1/messages"));
  q.method = "POST";
  q.headers = {{"x-api-key", "sk-ant-secret"}};
  q.body = "{}";
  kelp_net::Fetched got = kelp_net::run(kelp_net::fetch(clients->anthropic, q));
  EXPECT_EQ(got.status, 307);  // handed back, not followed
  EXPECT_TRUE(elsewhere.seen().empty());
}

TEST(Clients, RefreshSwapsWholeAndKeepsTheOldPairOnFailure) {
  TestServer provider([](const SeenRequest&) { return Reply::full(200, "ok"); });
  kelp_config::Settings settings;
  settings.network.outbound_proxy = kelp_config::OutboundProxy::none;
  auto first = Clients::build(settings);
  ASSERT_TRUE(first);
  kelp::Holder<Clients> current(std::make_shared<const Clients>(std::move(*first)));
  std::shared_ptr<const Clients> in_use = current.load();  // a request that started before

  kelp_config::Settings broken = settings;
  broken.network.outbound_proxy = kelp_config::OutboundProxy::custom;
  broken.network.proxy_url = "http://[::1";
  auto failed = refresh_clients(current, broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("network.proxy_url: ", 0), 0u);
  EXPECT_EQ(current.load(), in_use);

  ASSERT_TRUE(refresh_clients(current, settings));
  EXPECT_NE(current.load(), in_use);
  // The old pair still works for the request that holds it, and the new one for the next.
  EXPECT_EQ(kelp_net::run(kelp_net::fetch(in_use->openai, get(provider.url("/")))).body, "ok");
  EXPECT_EQ(kelp_net::run(kelp_net::fetch(current.load()->openai, get(provider.url("/")))).body, "ok");
  EXPECT_EQ(provider.connections(), 2);  // fresh pools, nothing carried over
}

}  // namespace
}  // namespace kelp_proxy
