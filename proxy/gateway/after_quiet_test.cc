#include "proxy/gateway/after_quiet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

namespace kelp_proxy {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Runs `ioc` for `d` (again after it ran out of work), calling `each` at every `step` meanwhile.
void run_for(net::io_context& ioc, std::chrono::milliseconds d, std::chrono::milliseconds step = 5ms,
             const std::function<void()>& each = nullptr) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (each) each();
    ioc.restart();
    ioc.run_for(step);
    if (ioc.stopped()) std::this_thread::sleep_for(step);  // nothing was waiting
  }
}

TEST(AfterQuiet, ABurstOfNotesRunsTheActionOnceAfterTheLast) {
  net::io_context ioc;
  int runs = 0;
  AfterQuiet after(200ms, [&] { ++runs; });
  // Notes every 10 ms for 400 ms: never quiet for 200 ms, so nothing runs during the burst.
  run_for(ioc, 400ms, 10ms, [&] { after.note(ioc.get_executor()); });
  EXPECT_EQ(runs, 0);
  run_for(ioc, 600ms);
  EXPECT_EQ(runs, 1);
  // A later burst runs it again.
  after.note(ioc.get_executor());
  after.note(ioc.get_executor());
  run_for(ioc, 600ms);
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
  run_for(ioc, 150ms);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace kelp_proxy
