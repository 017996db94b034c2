#include "platform/background_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace kelp_platform {
namespace {

struct Priority {
  int policy = -1;
  int nice = 0;
};

Priority of_this_thread() {
  Priority p;
  sched_param param{};
  ::pthread_getschedparam(::pthread_self(), &p.policy, &param);
  p.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  return p;
}

// Only the thread that asks is marked: the rest of the process keeps answering at full weight.
TEST(BackgroundThread, MarksTheCallingThreadAlone) {
  const Priority before = of_this_thread();
  Priority marked;
  bool made = false;
  std::thread([&] {
    made = make_background_thread();
    marked = of_this_thread();
  }).join();
  ASSERT_TRUE(made);
  EXPECT_EQ(marked.policy, SCHED_BATCH);
  EXPECT_GE(marked.nice, 10);
  const Priority after = of_this_thread();
  EXPECT_EQ(after.policy, before.policy);
  EXPECT_EQ(after.nice, before.nice);
}

}  // namespace
}  // namespace kelp_platform
