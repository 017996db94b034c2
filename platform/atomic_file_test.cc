#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "testing/temp_dir.h"

using kelp_testing::read_file;
using kelp_testing::TempDir;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CreateFile, NeverReplacesAFileThatIsThere) {
  TempDir dir;
  ASSERT_TRUE(kelp_platform::create_file(dir / "key", "first", 0600));
  auto again = kelp_platform::create_file(dir / "key", "second", 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::file_exists);
  EXPECT_EQ(read_file(dir / "key"), "first");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"key"}) << "no temporary file stays behind";
}

TEST(ReplaceFile, FailureLeavesTargetAndNoTemporaryFile) {
  TempDir dir;
  fs::create_directories(dir / "target" / "inside");  // a folder that is not empty cannot be replaced
  EXPECT_FALSE(kelp_platform::replace_file(dir / "target", "text", 0600));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
}

}  // namespace
