// 64 clients at once for a bounded time (KELP_LOAD_SECONDS, 2 by default), whole and streamed
// answers of the three APIs mixed: every answer restored, no error, and one activity row per
// exchange. The sanitizer build runs it too, so a leak or a race in the server fails it there.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <thread>

#include "proxy/gateway/gateway_test_support.h"

namespace kelp_proxy {
namespace {

using namespace test_support;
namespace asio = boost::asio;

std::chrono::milliseconds load_time() {
  const char* s = std::getenv("KELP_LOAD_SECONDS");
  return std::chrono::milliseconds(s ? static_cast<long>(std::atof(s) * 1000) : 2000);
}

TEST(GatewayLoad, SixtyFourClientsMixedStreamedAndWhole) {
  constexpr int kClients = 64;
  const Api apis[] = {Api::messages, Api::chat, Api::responses};
  Gateway g;
  std::atomic<int> done = 0;
  std::atomic<int> failed = 0;
  std::mutex mu;
  std::string first_failure;
  const auto until = std::chrono::steady_clock::now() + load_time();

  asio::io_context ioc;
  for (int c = 0; c < kClients; ++c) {
    asio::co_spawn(
        ioc,
        [&, c]() -> asio::awaitable<void> {
          // Two exchanges each at least, so that every connection is used again however slowly a
          // busy machine serves them; more while the time lasts.
          for (int i = 0; i < 2 || std::chrono::steady_clock::now() < until; ++i) {
            const Api api = apis[(c + i) % 3];
            const bool streamed = (c + i) % 2 == 0;
            kelp_net::Request q;
            q.method = "POST";
            q.url = g.url(path_of(api));
            q.headers = {{"content-type", "application/json"}};
            q.body = request_body(api, streamed);
            kelp_net::Fetched got = co_await kelp_net::fetch(g.client, std::move(q));
            const bool ok = !got.error && got.status == 200 &&
                            reassemble(api, got.body, streamed) == Reassembled{text_for(kValue), args_for(kValue)};
            ++done;
            if (!ok) {
              ++failed;
              std::lock_guard lock(mu);
              if (first_failure.empty())
                first_failure = got.error ? got.error->message : std::to_string(got.status) + " " + got.body;
            }
          }
        },
        asio::detached);
  }
  ioc.run();

  EXPECT_EQ(failed.load(), 0) << first_failure;
  EXPECT_GT(done.load(), kClients);
  const std::vector<ActivityRecord> rows = g.rows(static_cast<std::size_t>(done.load()));
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(done.load()));
  std::size_t clean = 0;
  for (const ActivityRecord& r : rows) clean += r.outcome == Outcome::sent && !r.error && r.restored >= 2;
  EXPECT_EQ(clean, rows.size());
  EXPECT_EQ(g.core->activity.figures().dropped, 0u);
  EXPECT_EQ(g.seen_bodies().find(kValue), std::string::npos);
  std::printf("load: %d exchanges in %.1f s from %d clients\n", done.load(), load_time().count() / 1000.0, kClients);
}

}  // namespace
}  // namespace kelp_proxy
