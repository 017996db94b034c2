#pragma once
// Helpers for the interception roads' tests: an answer body of scripted pieces, and reading an
// answer body to its end.
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/test_support.h"
#include "proxy/core/core.h"
#include "proxy/core/core_test_fixture.h"
#include "testing/connect_router.h"
#include "testing/http_server.h"
#include "testing/test_ca.h"
#include "proxy/http/body_testing.h"
#include "proxy/http/http_message.h"

namespace kelp_proxy::listen::testing {

using kelp_proxy::testing::Scripted;

struct Pulled {
  std::string body;
  std::size_t pieces = 0;
  std::optional<std::string> error;
};

// Reads at most `max_pieces` pieces (all by default) on a loop of its own.
inline Pulled pull(BodyStream& body, std::size_t max_pieces = SIZE_MAX) {
  return kelp_net::run([&]() -> boost::asio::awaitable<Pulled> {
    Pulled p;
    while (p.pieces < max_pieces) {
      auto piece = co_await body.next();
      if (!piece) {
        p.error = piece.error();
        co_return p;
      }
      if (!*piece) co_return p;
      p.body += **piece;
      ++p.pieces;
    }
    co_return p;
  }());
}

// The whole body of an answer, whole or streamed.
inline Pulled body_of(HttpResponse& response) {
  if (auto* whole = std::get_if<std::string>(&response.body)) return {*whole, 1, std::nullopt};
  return pull(*std::get<std::unique_ptr<BodyStream>>(response.body));
}

// The capture files (manifests left out) below `dir`, in name order.
inline std::vector<std::filesystem::path> capture_files(const std::filesystem::path& dir) {
  std::set<std::filesystem::path> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != decltype(it)(); it.increment(ec))
    if (it->is_regular_file() && it->path().extension() == ".json" && it->path().filename() != "manifest.json")
      found.insert(it->path());
  return {found.begin(), found.end()};
}

// A core whose upstream clients reach a loopback HTTPS fake of every site ("https://claude.ai",
// "https://chatgpt.com", ...) through a CONNECT router named as the user's proxy, with the test
// CA as an extra root; the fake answers with `reply`.
struct SiteFixture : test_support::CoreFixture {
  kelp_testing::TestCa ca = kelp_testing::TestCa::make();
  std::mutex mu;
  std::function<kelp_testing::Reply(const kelp_testing::SeenRequest&)> reply_with =
      [](const kelp_testing::SeenRequest& q) { return kelp_testing::Reply::full(200, "site:" + q.method + ":" + q.body); };
  kelp_testing::TestServer site{[this](const kelp_testing::SeenRequest& q) {
                                  std::lock_guard lock(mu);
                                  return reply_with(q);
                                },
                                &ca};
  kelp_testing::ConnectRouter router{site.port()};

  void reply(std::function<kelp_testing::Reply(const kelp_testing::SeenRequest&)> f) {
    std::lock_guard lock(mu);
    reply_with = std::move(f);
  }

  kelp_config::Settings site_settings(bool capture = false) {
    kelp_config::Settings s = settings();
    std::ofstream(dir / "test-ca.pem") << ca.ca_pem;
    s.network.outbound_proxy = kelp_config::OutboundProxy::custom;
    s.network.proxy_url = router.url();
    s.network.extra_ca_file = dir / "test-ca.pem";
    s.interception.capture = capture;
    return s;
  }
  std::filesystem::path captures() const { return paths.data_dir / "captures"; }
};

// The activity rows, newest first, once there are at least `n` (or after a few seconds).
inline std::vector<ActivityRecord> rows(Core& core, std::size_t n) {
  ActivityFilter all;
  all.limit = 10'000;
  for (int i = 0; i < 300; ++i) {
    auto listed = core.activity.list(all);
    if (listed && listed->size() >= n) return *listed;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return core.activity.list(all).value_or(std::vector<ActivityRecord>{});
}

using kelp_proxy::testing::request_of;

}  // namespace kelp_proxy::listen::testing
