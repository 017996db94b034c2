#include "platform/latest.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

TEST(Latest, EveryUpdateMarksAVersionAndSubscribersSeeTheLatestOnly) {
  kelp::Latest<int> latest(1);
  auto sub = latest.subscribe();
  EXPECT_FALSE(sub.has_changed());
  EXPECT_FALSE(sub.wait_for(0ms));
  latest.update([](int& v) { v = 2; });
  latest.update([](int&) {});  // unchanged value, still a new version
  EXPECT_EQ(latest.version(), 2u);
  EXPECT_TRUE(sub.has_changed());
  EXPECT_EQ(sub.take(), 2);
  EXPECT_FALSE(sub.has_changed());
  EXPECT_EQ(latest.read([](const int& v) { return v * 10; }), 20);
  auto late = latest.subscribe();  // starts at the current version
  EXPECT_FALSE(late.has_changed());
}

TEST(Latest, WaitingSubscriberWakesOnAnUpdateFromAnotherThread) {
  kelp::Latest<int> latest(0);
  auto sub = latest.subscribe();
  std::thread writer([&] {
    for (int i = 1; i <= 1000; ++i) latest.update([i](int& v) { v = i; });
  });
  int last = 0;
  while (last < 1000) {
    ASSERT_TRUE(sub.wait_for(10s));
    const int now = sub.take();
    ASSERT_GE(now, last);
    last = now;
  }
  writer.join();
}

TEST(Latest, ClosingWakesWaitersAndLaterWaitsReturnAtOnce) {
  kelp::Latest<int> latest(0);
  auto sub = latest.subscribe();
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    latest.close();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sub.wait_for(10s));  // closed without a newer value
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  closer.join();
  EXPECT_TRUE(sub.closed());
  EXPECT_FALSE(sub.wait_for(10s));
  latest.update([](int& v) { v = 7; });  // a last value still reaches a subscriber that asks
  EXPECT_TRUE(sub.wait_for(0ms));
  EXPECT_EQ(sub.take(), 7);
}

TEST(Latest, OnChangeCallsBackOnceOrRefusesWhenThereIsNewsAlready) {
  kelp::Latest<int> latest(0);
  auto sub = latest.subscribe();
  int calls = 0;
  ASSERT_TRUE(sub.signal()->on_change(sub.seen(), [&] { ++calls; }));
  latest.update([](int& v) { v = 1; });
  latest.update([](int& v) { v = 2; });
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(sub.signal()->on_change(sub.seen(), [&] { ++calls; }));  // version 2 is there
  sub.take();
  ASSERT_TRUE(sub.signal()->on_change(sub.seen(), [&] { ++calls; }));
  latest.close();
  EXPECT_EQ(calls, 2);
}
