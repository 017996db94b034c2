#include "proxy/admin/desktop_control.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kelp_proxy::admin {
namespace {

// Opening an app through Kelp begins a capture launch, which the status then names; a normal
// opening ends it.
TEST(SystemDesktop, CaptureLaunchesLiveInTheDataDirectory) {
  kelp_testing::TempDir dir;
  const kelp_config::Paths paths{dir / "config", dir / "data", dir / "policy.yaml"};
  auto desktop = system_desktop(paths, [] { return kelp_config::KeyStorage::file; });
  EXPECT_FALSE(desktop->capture_dir());
  desktop->begin_capture("claude");
  const auto folder = desktop->capture_dir();
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->parent_path(), paths.data_dir / "captures");
  EXPECT_TRUE(folder->filename().string().starts_with("claude-"));
  EXPECT_TRUE(std::filesystem::is_directory(*folder));
  desktop->end_capture();
  EXPECT_FALSE(desktop->capture_dir());
}

}  // namespace
}  // namespace kelp_proxy::admin
