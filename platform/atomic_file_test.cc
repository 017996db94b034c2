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

// Whether flushed or not, a reader sees one whole text or the other, never a mix or nothing, and
// the mode holds.
TEST(ReplaceFile, AReaderSeesTheOldTextOrTheNewOne) {
  for (kelp_platform::Flush flush : {kelp_platform::Flush::to_disk, kelp_platform::Flush::none}) {
    SCOPED_TRACE(flush == kelp_platform::Flush::none ? "not flushed" : "flushed");
    TempDir dir;
    const fs::path target = dir / "manifest.json";
    const std::string a(20'000, 'a'), b(30'000, 'b');
    ASSERT_TRUE(kelp_platform::replace_file(target, a, 0600, flush));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
      while (!done) {
        const std::string seen = read_file(target);
        if (seen != a && seen != b) ++torn;
      }
    });
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(kelp_platform::replace_file(target, i % 2 ? a : b, 0600, flush));
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"manifest.json"});
  }
}

}  // namespace
