#include "config/write_lock.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kelp_config {
namespace {

// While one holder keeps the lock no other gets it, in this process or another (each open of the
// lock file is a holder of its own); once it lets go, the next one does.
TEST(WriteLock, AHolderKeepsEveryOtherOutUntilItLetsGo) {
  kelp_testing::TempDir dir;
  const Paths paths{dir / "config", dir / "data", dir / "policy.yaml"};
  {
    auto held = hold_write_lock(paths);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(kelp_testing::mode_of(paths.config_dir), 0700u);
    auto other = kelp_platform::FolderLock::try_hold(paths.config_dir, kWriteLockName);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), std::errc::resource_unavailable_try_again);
  }
  EXPECT_TRUE(kelp_platform::FolderLock::try_hold(paths.config_dir, kWriteLockName));
}

}  // namespace
}  // namespace kelp_config
