#include "app/single_instance.h"

#include <gtest/gtest.h>

#include <atomic>

#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace kelp_app {
namespace {

TEST(SingleInstance, SecondStartAsksTheFirstToShow) {
  kelp_testing::TempDir dir;
  EXPECT_FALSE(SingleInstance::taken(dir.path()));
  EXPECT_FALSE(SingleInstance::ask_to_show(dir.path(), std::chrono::milliseconds(50)));
  std::atomic<int> shown{0};
  {
    auto first = SingleInstance::claim(dir.path(), [&] { ++shown; });
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(SingleInstance::taken(dir.path()));
    auto second = SingleInstance::claim(dir.path(), [] {});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "another Kelp is running");
    EXPECT_TRUE(SingleInstance::ask_to_show(dir.path(), std::chrono::seconds(2)));
    EXPECT_TRUE(SingleInstance::ask_to_show(dir.path(), std::chrono::seconds(2)));
    EXPECT_EQ(shown, 2);
  }
  // Gone: the lock is free and a new first instance starts over the stale files.
  EXPECT_FALSE(SingleInstance::taken(dir.path()));
  auto again = SingleInstance::claim(dir.path(), [&] { ++shown; });
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(SingleInstance::ask_to_show(dir.path(), std::chrono::seconds(2)));
  EXPECT_EQ(shown, 3);
}

}  // namespace
}  // namespace kelp_app
