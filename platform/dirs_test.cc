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

TEST(TightenPrivateDir, AFolderOthersCouldEnterBecomesTheOwnersAlone) {
  TempDir dir;
  struct Case {
    const char* name;
    mode_t before, after;
  };
  const Case cases[] = {{"open", 0755, 0700}, {"group writable", 0770, 0700}, {"owner read only", 0555, 0500},
                        {"already private", 0700, 0700}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / c.name;
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.before), 0);
    EXPECT_FALSE(kelp_platform::tighten_private_dir(folder));
    EXPECT_EQ(mode_of(folder), c.after);
  }
  EXPECT_FALSE(kelp_platform::tighten_private_dir(dir / "missing"));
  kelp_testing::write_file(dir / "file", "x");
  ::chmod((dir / "file").c_str(), 0644);
  EXPECT_FALSE(kelp_platform::tighten_private_dir(dir / "file"));
  EXPECT_EQ(mode_of(dir / "file"), 0644u) << "only folders";
}

}  // namespace
