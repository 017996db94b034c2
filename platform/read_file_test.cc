#include "platform/read_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/processes.h"
#include "testing/temp_dir.h"

using kelp_platform::read_regular_file;
using kelp_testing::TempDir;
namespace fs = std::filesystem;

namespace {

TEST(ReadRegularFile, ReadsOnlyRegularFilesUpToTheLimit) {
  TempDir dir;
  kelp_testing::write_file(dir / "small", "0123456789");
  fs::create_symlink(dir / "small", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink("/dev/urandom", dir / "urandom");
  fs::create_directory(dir / "folder");
  // A sparse file one byte past the limit: refused by its size, not after reading it.
  const int fd = ::open((dir / "big").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_EQ(::ftruncate(fd, 11), 0);
  ::close(fd);

  struct Case {
    const char* name;
    const char* text;   // the contents, or none for a refusal
    const char* error;  // the refusal's text
  };
  const Case cases[] = {
      {"small", "0123456789", nullptr},
      {"link", "0123456789", nullptr},
      {"pipe", nullptr, "not a regular file"},
      {"zero", nullptr, "not a regular file"},
      {"urandom", nullptr, "not a regular file"},
      {"folder", nullptr, "not a regular file"},
      {"big", nullptr, "larger than the limit of 10 bytes"},
      {"missing", nullptr, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelp::expected<std::string, kelp_platform::ReadFailure> got = std::string();
    ASSERT_TRUE(kelp_testing::returns_in_time([&] { got = read_regular_file(dir / c.name, 10); }, {dir / "pipe"}))
        << "blocked";
    if (c.text) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, c.text);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c.error);
    }
  }
  EXPECT_EQ(read_regular_file(dir / "missing", 10).error().code, std::errc::no_such_file_or_directory);
}

}  // namespace
