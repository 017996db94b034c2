#include "platform/cores.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <thread>

namespace kelp_platform {
namespace {

// A thread allowed one processor counts one, whatever the machine has; threads it starts
// inherit the count.
TEST(UsableCores, FollowsTheAffinityNotTheMachine) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  EXPECT_EQ(usable_cores(), static_cast<unsigned>(CPU_COUNT(&mine)));

  int first = 0;
  while (!CPU_ISSET(first, &mine)) ++first;
  unsigned pinned = 0, child = 0;
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) != 0) return;
    pinned = usable_cores();
    std::thread([&] { child = usable_cores(); }).join();
  });
  t.join();
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(child, 1u);
}

}  // namespace
}  // namespace kelp_platform
