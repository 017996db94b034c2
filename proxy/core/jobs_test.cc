#include "proxy/core/jobs.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <thread>
#include <vector>

#include "net/test_support.h"
#include "testing/http_server.h"

namespace kelp_proxy {
namespace {

using namespace std::chrono_literals;

TEST(JobTracker, StartsIdle) {
  JobTracker t;
  EXPECT_EQ(t.get(), (DownloadJob{false, 0, 0, std::nullopt}));
  EXPECT_EQ(boost::json::serialize(to_json(t.get())),
            R"({"downloading":false,"done_bytes":0,"total_bytes":0,"error":null})");
}

TEST(JobTracker, OneDownloadAtATime) {
  JobTracker t;
  ASSERT_TRUE(t.begin());
  t.progress()(10, 20);
  const std::uint64_t v = t.version();
  auto second = t.begin();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "the download is already running");
  EXPECT_EQ(t.get(), (DownloadJob{true, 10, 20, std::nullopt}));
  EXPECT_EQ(t.version(), v);  // a refused begin changes nothing

  EXPECT_EQ(t.finish(std::string("download failed: x")), "download failed: x");
  EXPECT_EQ(t.get(), (DownloadJob{false, 10, 20, "download failed: x"}));
  EXPECT_EQ(boost::json::serialize(to_json(t.get())),
            R"({"downloading":false,"done_bytes":10,"total_bytes":20,"error":"download failed: x"})");
  ASSERT_TRUE(t.begin());  // a new attempt clears the error and the counts
  EXPECT_EQ(t.get(), (DownloadJob{true, 0, 0, std::nullopt}));
  EXPECT_EQ(t.finish(std::nullopt), std::nullopt);
  EXPECT_EQ(t.get(), (DownloadJob{false, 0, 0, std::nullopt}));
}

TEST(JobTracker, ConcurrentBeginsLetExactlyOneThrough) {
  JobTracker t;
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { won += t.begin() ? 1 : 0; });
  for (auto& th : threads) th.join();
  EXPECT_EQ(won, 1);
}

// Watchers wake at every whole million bytes and at completion, not at every piece.
TEST(JobTracker, ProgressNotifiesAtMillionsAndAtTheEnd) {
  JobTracker t;
  ASSERT_TRUE(t.begin());
  auto progress = t.progress();
  struct Step {
    std::uint64_t done, total;
    bool counted;
  } steps[] = {
      {1, 5'000'000, false},         {999'999, 5'000'000, false}, {1'000'000, 5'000'000, true},
      {1'500'000, 5'000'000, false}, {2'000'001, 5'000'000, true}, {4'999'999, 5'000'000, true},
      {5'000'000, 5'000'000, true},  {5'000'000, 5'000'000, true},  // done == total always counts
      {0, 0, true},                                                   // nothing to install
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.done);
    const std::uint64_t before = t.version();
    progress(s.done, s.total);
    EXPECT_EQ(t.version() != before, s.counted);
    EXPECT_EQ(t.get().done_bytes, s.done);  // the numbers are seen at once either way
    EXPECT_EQ(t.get().total_bytes, s.total);
  }
}

TEST(JobTracker, AWatcherWakesOnAChange) {
  JobTracker t;
  const std::uint64_t seen = t.version();
  std::thread finisher([&] {
    std::this_thread::sleep_for(20ms);
    t.finish(std::string("boom"));
  });
  EXPECT_NE(t.wait_changed(seen, 5s), seen);
  finisher.join();
  EXPECT_EQ(t.get().error, "boom");
  EXPECT_EQ(t.wait_changed(t.version(), 10ms), t.version());  // no change: back after the time-out
}

TEST(DownloadClient, FollowsRedirectsToTheFileServer) {
  using kelp_testing::Reply;
  kelp_testing::TestServer files([](const kelp_testing::SeenRequest&) { return Reply::full(200, "archive bytes"); });
  kelp_testing::TestServer registry([&](const kelp_testing::SeenRequest&) {
    return Reply::full(302, "", {{"Location", "http://localhost:" + std::to_string(files.port()) + "/blob"}});
  });
  kelp_config::Network network;
  network.outbound_proxy = kelp_config::OutboundProxy::none;
  auto client = download_client(network);
  ASSERT_TRUE(client);
  kelp_net::Request q;
  q.url = registry.url("/pkg.tgz");
  kelp_net::Fetched got = kelp_net::run(kelp_net::fetch(*client, q));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "archive bytes");
}

TEST(DownloadClient, NetworkErrorsComeThrough) {
  kelp_config::Network network;
  network.outbound_proxy = kelp_config::OutboundProxy::custom;
  auto client = download_client(network);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), "network.proxy_url: the proxy URL is empty");
}

}  // namespace
}  // namespace kelp_proxy
