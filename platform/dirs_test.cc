#include "platform/dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/temp_dir.h"

using kelp_testing::TempDir;
namespace fs = std::filesystem;

namespace {

using kelp_testing::mode_of;

TEST(MakePrivateDirs, EveryNewFolderIsPrivateWhateverTheUmask) {
  TempDir dir;
  fs::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  const mode_t old = ::umask(0);
  const std::error_code ec = kelp_platform::make_private_dirs(dir / "open" / "a" / "b");
  ::umask(old);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(mode_of(dir / "open" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "open" / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(dir / "open"), 0755u) << "an existing folder keeps its mode";

  kelp_testing::write_file(dir / "file", "x");
  EXPECT_EQ(kelp_platform::make_private_dirs(dir / "file"), std::errc::not_a_directory);
  EXPECT_EQ(kelp_platform::make_private_dirs(dir / "file" / "below"), std::errc::not_a_directory);
}

}  // namespace
