#include "proxy/http/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

namespace kelp_proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(CpuBound, OutsideARuntimeTheWorkRunsDirectly) {
  EXPECT_EQ(cpu_bound([] { return 42; }), 42);
  std::string s = cpu_bound([] { return std::string("moved"); });
  EXPECT_EQ(s, "moved");
}

// One worker: without the hand-over, the second task could not run while the first waits for it.
TEST(CpuBound, AnotherThreadServesTheLoopWhileTheWorkRuns) {
  Runtime rt(1, 1);
  std::promise<int> result;
  std::latch other_ran(1);
  asio::post(rt.executor(), [&] {
    result.set_value(cpu_bound([&] {
      asio::post(rt.executor(), [&] { other_ran.count_down(); });
      const bool ok = other_ran.try_wait() || [&] {
        for (int i = 0; i < 2000 && !other_ran.try_wait(); ++i) std::this_thread::sleep_for(1ms);
        return other_ran.try_wait();
      }();
      return ok ? 7 : -1;
    }));
  });
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), 7);
  EXPECT_EQ(rt.threads(), 2u);
}

TEST(CpuBound, TheLoopReturnsToItsSizeAndSpareThreadsAreReused) {
  Runtime rt(2, 1);
  for (int round = 0; round < 20; ++round) {
    std::promise<void> done;
    asio::post(rt.executor(), [&] {
      cpu_bound([&] { return cpu_bound([] { return 1; }); });  // nested: counted once
      done.set_value();
    });
    done.get_future().wait();
  }
  // Let the excess step back: it does so after the next handler it runs.
  for (int i = 0; i < 50 && rt.serving() != 2u; ++i) {
    asio::post(rt.executor(), [] {});
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(rt.serving(), 2u);
  EXPECT_LE(rt.threads(), 4u);
}

TEST(Runtime, StopsWithWorkQueued) {
  auto rt = std::make_unique<Runtime>(2, 1);
  std::atomic<int> ran = 0;
  for (int i = 0; i < 100; ++i) asio::post(rt->executor(), [&] { ++ran; });
  rt->stop();
  rt->join();
  rt.reset();
  EXPECT_LE(ran.load(), 100);
}

}  // namespace
}  // namespace kelp_proxy
