// Decrypted requests of any body on every road of the interception, against a loopback fake of
// the sites that answers with what it was sent (so the restoring side reads hostile bytes too).
// The first byte picks the road, the rest is the body. Every request gets an answer with a real
// status whose body reads to its end, no chat call reaches the site with an address the engine
// still finds in one of its texts, and a request for an address off the tunnel's host is refused
// without reaching any.
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "adapters/claude_web.h"
#include "config/rules_store.h"
#include "net/test_support.h"
#include "proxy/core/core.h"
#include "proxy/core/docs_service.h"
#include "proxy/http/body_testing.h"
#include "proxy/listen/dispatch.h"
#include "testing/connect_router.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace {

using kelp_proxy::HttpRequest;
using kelp_proxy::HttpResponse;

struct Road {
  std::string_view host, method, target, content_type;
  bool chat = false;
  bool off_host = false;  // an address off the tunnel's host: refused, never sent
};

constexpr Road kRoads[] = {
    {"claude.ai", "POST", "/api/organizations/o/PerformAction", "application/connect+proto", true},
    {"claude.ai", "POST", "/api/organizations/o/chat_conversations/c1/generate_title_and_branch", "application/json"},
    {"claude.ai", "PUT", "/api/organizations/o/chat_conversations/0b5c7a1e-8f3d-4c2a-9e6b-1d2f3a4b5c6d",
     "application/json"},
    {"claude.ai", "GET", "/api/organizations/o/chat_conversations", ""},
    {"claude.ai", "POST", "/v1/code/sessions", "application/json"},
    {"claude.ai", "POST", "/api/org-1/upload", "multipart/form-data; boundary=b"},
    {"claude.ai", "POST", "/assets/other", "text/plain"},
    {"api.anthropic.com", "POST", "/v1/messages", "application/json"},
    {"claude.ai", "POST", "/api/organizations/o/chat_conversations/c1/completion", "application/json"},
    {"claude.ai", "POST", "@127.0.0.1:9/api/organizations/o/chat_conversations/c1/completion", "application/json",
     false, true},
    {"sink.test#.claude.ai", "POST", "/api/organizations/o/PerformAction", "application/connect+proto", false, true},
};

// Everything the target needs, made once: the fake site, the CONNECT router the core's upstream
// clients go through as the user's proxy, and a core in redact mode with fail_closed on.
struct World {
  kelp_testing::TempDir dir;
  kelp_testing::TestCa ca = kelp_testing::TestCa::make();
  kelp_testing::TestServer site{[this](const kelp_testing::SeenRequest& q) {
                                  std::lock_guard lock(mu);
                                  if (q.target.ends_with("/PerformAction")) chat_sent = q.body;
                                  return kelp_testing::Reply::full(200, q.body);
                                },
                                &ca};
  kelp_testing::ConnectRouter router{site.port()};
  boost::asio::thread_pool pool{1};  // document reading
  std::shared_ptr<kelp_proxy::Core> core;
  std::mutex mu;
  std::optional<std::string> chat_sent;  // guarded by mu

  World() {
    std::ofstream(dir / "test-ca.pem") << ca.ca_pem;
    kelp_config::Settings s;
    s.vault.key_storage = kelp_config::KeyStorage::file;
    s.network.outbound_proxy = kelp_config::OutboundProxy::custom;
    s.network.proxy_url = router.url();
    s.network.extra_ca_file = dir / "test-ca.pem";
    s.proxy.max_body_mb = 1;
    kelp_config::Config c;
    c.settings = std::move(s);
    c.user_rules = kelp_config::default_rules();
    c.rules = kelp_config::default_rules();
    const kelp_config::Paths paths{dir / "config", dir / "data", dir / "policy.yaml"};
    kelp_proxy::CoreOptions options;
    options.docs = kelp_proxy::docs::DocsService::open(paths.data_dir, pool.get_executor());
    auto started = kelp_proxy::Core::start(paths, std::move(c), std::move(options));
    if (!started) std::abort();
    core = std::move(*started);
  }
};

World& world() {
  static World* w = new World;  // lives to the end: its threads are still about at exit
  return *w;
}

// The whole answer body, or none when it broke off.
std::optional<std::string> read_all(HttpResponse& r) {
  if (auto* whole = std::get_if<std::string>(&r.body)) return *whole;
  auto& stream = *std::get<std::unique_ptr<kelp_proxy::BodyStream>>(r.body);
  return kelp_net::run([&]() -> boost::asio::awaitable<std::optional<std::string>> {
    std::string out;
    for (;;) {
      auto piece = co_await stream.next();
      if (!piece) co_return std::nullopt;
      if (!*piece) co_return out;
      out += **piece;
    }
  }());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World& w = world();
  const Road& road = kRoads[data[0] % std::size(kRoads)];
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  {
    std::lock_guard lock(w.mu);
    w.chat_sent.reset();
  }
  w.site.forget_seen();

  kelp_proxy::Headers headers{{"host", std::string(road.host)}};
  if (!road.content_type.empty()) headers.push_back({"content-type", std::string(road.content_type)});
  HttpRequest request = kelp_proxy::testing::request_of(std::string(road.method), std::string(road.target),
                                                        std::move(headers), std::move(body));
  HttpResponse answer = kelp_net::run(kelp_proxy::listen::dispatch(w.core, std::string(road.host), std::move(request)));
  if (answer.status < 100 || answer.status > 599) std::abort();
  (void)read_all(answer);
  if (road.off_host && (answer.status != 400 || !w.site.seen().empty())) std::abort();

  if (road.chat) {
    std::optional<std::string> sent;
    {
      std::lock_guard lock(w.mu);
      sent = w.chat_sent;
    }
    if (sent)
      for (const std::string& text : kelp_adapters::claude_web::text_values(*sent))
        if (auto found = w.core->engine->scan(text))
          for (const auto& m : *found)
            if (m.kind.name() == "EMAIL") std::abort();
  }
  return 0;
}
