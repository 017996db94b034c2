#include "proxy/gateway/after_quiet.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <vector>

namespace kelp_proxy {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Steady = AfterQuiet::Clock;

// A clock that moves only when the test moves it; a wait that comes due goes to its loop then.
class ManualTime final : public AfterQuiet::Time {
 public:
  Steady::time_point now() override { return now_; }
  void wait_until(const net::any_io_executor& executor, Steady::time_point at, std::function<void()> then) override {
    waits_.push_back({executor, at, std::move(then)});
  }
  void advance(Steady::duration d) {
    now_ += d;
    std::vector<Wait> due;
    for (auto it = waits_.begin(); it != waits_.end();) {
      if (it->at <= now_) {
        due.push_back(std::move(*it));
        it = waits_.erase(it);
      } else {
        ++it;
      }
    }
    for (Wait& w : due) net::post(w.executor, std::move(w.then));
  }

 private:
  struct Wait {
    net::any_io_executor executor;
    Steady::time_point at;
    std::function<void()> then;
  };
  Steady::time_point now_{};
  std::vector<Wait> waits_;
};

TEST(AfterQuiet, ABurstOfNotesRunsTheActionOnceAfterTheLast) {
  net::io_context ioc;
  auto time = std::make_shared<ManualTime>();
  int runs = 0;
  AfterQuiet after(200ms, [&] { ++runs; }, time);
  // Moves the clock on and runs what came due.
  auto pass = [&](Steady::duration d) {
    time->advance(d);
    ioc.restart();
    ioc.poll();
  };
  // Notes every 10 ms for 400 ms: never quiet for 200 ms, so nothing runs during the burst.
  for (int i = 0; i < 40; ++i) {
    after.note(ioc.get_executor());
    pass(10ms);
    EXPECT_EQ(runs, 0) << i;
  }
  // The last note was 10 ms ago: the action runs when 200 ms have passed since it, not before.
  pass(189ms);
  EXPECT_EQ(runs, 0);
  pass(1ms);
  EXPECT_EQ(runs, 1);
  pass(1s);
  EXPECT_EQ(runs, 1);
  // A later burst runs it again, counted from its own last note.
  after.note(ioc.get_executor());
  pass(50ms);
  after.note(ioc.get_executor());
  pass(199ms);
  EXPECT_EQ(runs, 1);
  pass(1ms);
  EXPECT_EQ(runs, 2);
}

TEST(AfterQuiet, AWaitDroppedWithItsLoopDoesNotBlockTheNext) {
  int runs = 0;
  AfterQuiet after(20ms, [&] { ++runs; });
  {
    net::io_context gone;
    after.note(gone.get_executor());
  }  // the loop ended with the wait pending: its handler is dropped unrun
  net::io_context ioc;
  after.note(ioc.get_executor());
  ioc.run();  // ends when the loop has nothing left: after the wait ran, or at once with no wait
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace kelp_proxy
