#include "proxy/http/runtime.h"

#include <gtest/gtest.h>

#include "testing/eventually.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <thread>
#include <vector>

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

// The thread that runs a handler posted to `ex`.
std::thread::id thread_of(const asio::any_io_executor& ex) {
  std::promise<std::thread::id> id;
  asio::post(ex, [&] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

TEST(Runtime, EachLoopHasAThreadOfItsOwnAndAnyLoopFindsTheOthers) {
  Runtime rt(3, 1);
  const auto loops = loops_of(rt.executor());
  ASSERT_EQ(loops.size(), 3u);
  EXPECT_EQ(loops.front(), rt.executor());
  std::set<std::thread::id> seen;
  for (const auto& loop : loops) {
    const std::thread::id first = thread_of(loop);
    EXPECT_EQ(thread_of(loop), first) << "a loop served by more than one thread";
    seen.insert(first);
    // Through a strand of a loop, and from the other loops, the same set is found.
    EXPECT_EQ(loops_of(asio::make_strand(loop)), loops);
    // A connection's strand runs on its loop, which it leads back to.
    EXPECT_EQ(thread_of(connection_strand(loop)), first);
    EXPECT_EQ(loops_of(connection_strand(loop)), loops);
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(rt.serving(), 3u);

  // Executors of no Runtime stand alone.
  asio::thread_pool pool(1);
  const asio::any_io_executor outside = pool.get_executor();
  EXPECT_EQ(loops_of(outside), std::vector<asio::any_io_executor>{outside});
}

// CPU work on one loop brings a helper to that loop only: the loop's own queue goes on while the
// work runs, and the other loop keeps its one thread.
TEST(CpuBound, OnlyTheBlockedLoopGetsAHelper) {
  Runtime rt(2, 1);
  const auto loops = loops_of(rt.executor());
  ASSERT_EQ(loops.size(), 2u);
  const std::thread::id other_loop = thread_of(loops[0]);
  std::promise<bool> result;
  asio::post(loops[1], [&] {
    result.set_value(cpu_bound([&] {
      std::latch same_loop_ran(1);
      asio::post(loops[1], [&] { same_loop_ran.count_down(); });
      return kelp_testing::eventually([&] { return same_loop_ran.try_wait(); }, 10s);
    }));
  });
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(f.get()) << "the blocked loop's queue stood still";
  EXPECT_EQ(rt.threads(), 3u);
  EXPECT_EQ(thread_of(loops[0]), other_loop);
}

// Each connection goes to the loop with the fewest open, the next one round among equals.
TEST(ConnectionSpread, NewConnectionsGoWhereFewestAreOpen) {
  Runtime rt(3, 1);
  const auto loops = loops_of(rt.executor());
  ConnectionSpread spread(rt.executor());
  std::vector<ConnectionSpread::Place> open;
  auto index_of = [&](const ConnectionSpread::Place& p) {
    return static_cast<int>(std::find(loops.begin(), loops.end(), p.loop) - loops.begin());
  };
  struct Step {
    int close;  // the open connection (by order of opening) to close first, or -1
    int loop;   // the loop the next connection must go to
  };
  const Step steps[] = {
      {-1, 0}, {-1, 1}, {-1, 2},  // one each, in turn
      {-1, 0},                    // all equal: round again
      {2, 2},                     // loop 2 has fewest: chosen out of turn (loop 1's was next)
      {-1, 1},                    // loops 1 and 2 have fewest: the first of them after loop 0
      {-1, 2},
  };
  for (const Step& step : steps) {
    if (step.close >= 0) open[static_cast<std::size_t>(step.close)].held.reset();
    open.push_back(spread.pick());
    EXPECT_EQ(index_of(open.back()), step.loop) << "connection " << open.size() - 1;
  }

  // Without a Runtime, everything stays on the acceptor's executor.
  asio::thread_pool pool(1);
  ConnectionSpread alone(pool.get_executor());
  EXPECT_EQ(alone.pick().loop, asio::any_io_executor(pool.get_executor()));
  EXPECT_EQ(alone.pick().loop, asio::any_io_executor(pool.get_executor()));
}

// A connection's handlers never run two at a time, whether its strand wraps an io_context's own
// executor or another one, even where several threads serve the context.
TEST(ConnectionStrand, RunsOneHandlerAtATimeOnAnyExecutor) {
  asio::io_context ioc;
  asio::thread_pool pool(4);
  struct Case {
    const char* name;
    asio::any_io_executor ex;
  };
  const Case cases[] = {{"io_context", ioc.get_executor()}, {"thread_pool", pool.get_executor()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const asio::any_io_executor strand = connection_strand(c.ex);
    constexpr int kHandlers = 2000;
    std::atomic<int> inside = 0, overlaps = 0, ran = 0;
    for (int i = 0; i < kHandlers; ++i)
      asio::post(strand, [&] {
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::yield();
        inside.fetch_sub(1);
        ++ran;
      });
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });
    for (auto& t : threads) t.join();
    ioc.restart();
    ASSERT_TRUE(kelp_testing::eventually([&] { return ran.load() == kHandlers; }, 20s));
    EXPECT_EQ(overlaps.load(), 0);
  }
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

// A coroutine parked on one loop may hold a timer of another (an answer's wait on the program's
// own loop). Whichever loop goes first, the end destroys such frames while every loop still
// stands (the sanitizer build sees a timer destroyed into a freed loop otherwise).
TEST(Runtime, EndsWithCoroutinesHoldingTimersOfOtherLoops) {
  auto rt = std::make_unique<Runtime>(2, 1);
  const auto loops = loops_of(rt->executor());
  std::latch parked(2);
  auto park = [&parked](asio::any_io_executor own, asio::any_io_executor other) -> asio::awaitable<void> {
    asio::steady_timer held(other, std::chrono::hours(1));
    asio::steady_timer wait(own, std::chrono::hours(1));
    parked.count_down();
    co_await wait.async_wait(asio::use_awaitable);
  };
  asio::co_spawn(loops[0], park(loops[0], loops[1]), asio::detached);
  asio::co_spawn(loops[1], park(loops[1], loops[0]), asio::detached);
  parked.wait();
  rt.reset();
}

}  // namespace
}  // namespace kelp_proxy
