#include "platform/latest_wait.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <thread>

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// A task waits on a one-thread loop while another thread publishes: the loop's thread stays free
// (a second task runs meanwhile), and the waiting task sees every value up to the last, then the
// close.
TEST(LatestWait, ATaskWaitsWithoutHoldingItsThread) {
  kelp::Latest<int> latest(0);
  net::io_context loop;
  auto seen = net::co_spawn(
      loop,
      [&]() -> net::awaitable<std::vector<int>> {
        std::vector<int> got;
        auto sub = latest.subscribe();
        while (co_await kelp::wait_changed<int>(sub)) got.push_back(sub.take());
        co_return got;
      },
      net::use_future);
  std::atomic<bool> other_ran{false};
  net::co_spawn(loop, [&]() -> net::awaitable<void> { other_ran = true; co_return; }, net::detached);
  std::thread runner([&] { loop.run(); });
  // A waiting task that held the thread would keep the other one from running until the close.
  for (int i = 0; i < 1000 && !other_ran; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(other_ran);
  for (int i = 1; i <= 500; ++i) latest.update([i](int& v) { v = i; });
  std::this_thread::sleep_for(20ms);
  latest.close();
  const bool ended = seen.wait_for(10s) == std::future_status::ready;
  if (!ended) loop.stop();
  runner.join();
  ASSERT_TRUE(ended);
  const std::vector<int> got = seen.get();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), 500);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
}

TEST(LatestWait, ReturnsAtOnceWhenThereIsNewsOrTheChannelIsClosed) {
  kelp::Latest<int> latest(0);
  auto sub = latest.subscribe();
  latest.update([](int& v) { v = 1; });
  net::io_context loop;
  auto news = net::co_spawn(loop, kelp::wait_changed<int>(sub), net::use_future);
  loop.run();
  EXPECT_TRUE(news.get());
  sub.take();
  latest.close();
  loop.restart();
  auto closed = net::co_spawn(loop, kelp::wait_changed<int>(sub), net::use_future);
  loop.run();
  EXPECT_FALSE(closed.get());
}

net::awaitable<void> wait_once(kelp::Latest<int>::Subscriber sub, std::shared_ptr<int> alive) {
  co_await kelp::wait_changed<int>(sub);
  ++*alive;
}

// The channel outlives the loop (as the core outlives the runtime): the loop's end takes the
// waiting task with it, and a later update or close posts to nothing.
TEST(LatestWait, ALoopThatEndsTakesItsWaitingTaskWithIt) {
  kelp::Latest<int> latest(0);
  auto alive = std::make_shared<int>(0);
  const std::weak_ptr<int> frame = alive;
  {
    net::io_context loop;
    net::co_spawn(loop, wait_once(latest.subscribe(), std::move(alive)), net::detached);
    for (int i = 0; i < 10; ++i) loop.poll();
    ASSERT_FALSE(frame.expired()) << "the task is parked";
  }
  ASSERT_TRUE(frame.expired()) << "the parked task outlived its loop";
  latest.update([](int& v) { v = 1; });
  latest.close();
}

// Every change after a quiet spell comes at once; one within the gap of the previous return is
// held until the gap has passed, whatever else changes meanwhile.
TEST(LatestWait, APacedTaskWakesAtOnceAfterQuietAndOncePerGapWhileBusy) {
  struct Case {
    const char* name;
    std::chrono::steady_clock::duration gap;
    bool second_at_once;
  };
  for (const Case& c : {Case{"no gap", 0s, true}, Case{"an hour's gap", 1h, false}}) {
    SCOPED_TRACE(c.name);
    kelp::Latest<int> latest(0);
    kelp::ChangePacer pacer(c.gap);
    auto sub = latest.subscribe();
    net::io_context loop;
    int returns = 0;
    auto wait = [&]() -> net::awaitable<void> {
      if (co_await pacer.wait(sub.signal(), sub.seen())) ++returns;
      (void)sub.take();
    };
    latest.update([](int& v) { v = 1; });
    net::co_spawn(loop, wait(), net::detached);
    loop.poll();
    EXPECT_EQ(returns, 1);  // the first: at once
    for (int i = 2; i < 10; ++i) latest.update([i](int& v) { v = i; });
    loop.restart();
    net::co_spawn(loop, wait(), net::detached);
    loop.poll();
    EXPECT_EQ(returns, c.second_at_once ? 2 : 1);
  }
}

}  // namespace
