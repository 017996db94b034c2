#include "proxy/bridge/admin_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testing/temp_dir.h"

namespace kelp_proxy::admin {
namespace {

using kelp_testing::mode_of;
using kelp_testing::read_file;
using kelp_testing::TempDir;
using kelp_testing::write_file;

bool is_fresh_token(const std::string& t) {
  if (t.size() != 64) return false;
  for (const char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TEST(AdminToken, AMissingFileIsCreatedOwnerOnlyAndThenReused) {
  TempDir dir;
  const auto data = dir / "deep" / "data";
  auto first = load_or_create_token(data);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(is_fresh_token(*first)) << *first;
  EXPECT_EQ(read_file(data / "admin.token"), *first);  // no line end
  EXPECT_EQ(mode_of(data / "admin.token"), 0600u);
  // The token made the data folder: it is private like every folder of Kelp's, not left to the
  // umask.
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(dir / "deep"), 0700u);
  auto second = load_or_create_token(data);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

TEST(AdminToken, FileContentsDecideBetweenKeepingAndReplacing) {
  const std::string thirty_two(32, 'x');
  const std::string forty = "!#$%&()*+,-./:;<=>?@[]^_`{|}~0123456789A";
  struct Case {
    const char* what;
    std::string content;
    std::string token;  // empty: a fresh token replaces the file
  } cases[] = {
      {"31 characters and a line end", std::string(31, 'a') + "\n", ""},
      {"empty", "", ""},
      {"only white space", " \n\t\n", ""},
      {"32 between blank lines", "\n\n  " + thirty_two + "  \n\n", thirty_two},
      {"40 printable, not hex", forty, forty},
      {"Unicode spaces around", "\u3000" + thirty_two + "\u00a0", thirty_two},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "admin.token", c.content);
    ::chmod((dir / "admin.token").c_str(), 0600);
    auto got = load_or_create_token(dir.path());
    ASSERT_TRUE(got) << got.error();
    if (c.token.empty()) {
      EXPECT_TRUE(is_fresh_token(*got)) << *got;
      EXPECT_EQ(read_file(dir / "admin.token"), *got);
    } else {
      EXPECT_EQ(*got, c.token);
      EXPECT_EQ(read_file(dir / "admin.token"), c.content);  // kept as it was
    }
  }
}

TEST(AdminToken, UnreadableFilesAreErrorsAndStayAsTheyAre) {
  TempDir dir;
  const std::string bad = std::string(40, 'a') + "\xff\xfe";
  write_file(dir / "admin.token", bad);
  auto got = load_or_create_token(dir.path());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("UTF-8"), std::string::npos) << got.error();
  EXPECT_EQ(read_file(dir / "admin.token"), bad);

  TempDir other;
  std::filesystem::create_directory(other / "admin.token");
  EXPECT_FALSE(load_or_create_token(other.path()));
  EXPECT_TRUE(std::filesystem::is_directory(other / "admin.token"));
}

TEST(AdminToken, AFileOthersCanReadIsNarrowedToTheOwner) {
  TempDir dir;
  const std::string token(48, 'k');
  write_file(dir / "admin.token", token);
  ::chmod((dir / "admin.token").c_str(), 0644);
  auto got = load_or_create_token(dir.path());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, token);
  EXPECT_EQ(mode_of(dir / "admin.token"), 0600u);
}

// Another process created the file between this call's removal of a short token and its own
// creation: the exclusive creation refuses, and the other file stays.
TEST(AdminToken, ARacingCreatorWinsAndTheLoserGetsAlreadyExists) {
  TempDir dir;
  const auto path = dir / "admin.token";
  // The race made certain: a dangling link reads as no file but is there when the file is
  // created, as the other process's file would be.
  std::filesystem::create_symlink(dir / "nowhere", path);
  auto got = load_or_create_token(dir.path());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("already exists"), std::string::npos) << got.error();
  EXPECT_TRUE(std::filesystem::is_symlink(path));
}

TEST(AdminToken, ComparisonNeedsTheSameLengthAndEveryByte) {
  const std::string token(64, 'a');
  EXPECT_TRUE(same_token(token, token));
  EXPECT_FALSE(same_token(token.substr(1), token));
  EXPECT_FALSE(same_token(token + "a", token));
  EXPECT_FALSE(same_token(std::string(63, 'a') + "b", token));
  EXPECT_FALSE(same_token("", token));
}

TEST(TokenHolder, AReplacedFileIsReadAgainWhenATokenDoesNotMatch) {
  TempDir dir;
  TokenHolder holder(dir.path());
  ASSERT_FALSE(holder.first_error());
  const std::string old = read_file(dir / "admin.token");
  EXPECT_TRUE(holder.accepts(old));

  const std::string fresh(40, 'n');
  std::filesystem::remove(dir / "admin.token");
  write_file(dir / "admin.token", fresh);
  EXPECT_TRUE(holder.accepts(fresh));
  EXPECT_FALSE(holder.accepts(old));

  // A file shortened below a token, or removed, leaves the token held.
  write_file(dir / "admin.token", "tiny");
  EXPECT_TRUE(holder.accepts(fresh));
  std::filesystem::remove(dir / "admin.token");
  EXPECT_TRUE(holder.accepts(fresh));
  EXPECT_FALSE(std::filesystem::exists(dir / "admin.token"));
}

TEST(TokenHolder, WithoutATokenAtStartAFileWrittenLaterIsPickedUp) {
  TempDir dir;
  std::filesystem::create_directory(dir / "admin.token");  // cannot be read or replaced
  TokenHolder holder(dir.path());
  ASSERT_TRUE(holder.first_error());
  EXPECT_FALSE(holder.has_token());
  std::filesystem::remove(dir / "admin.token");
  write_file(dir / "admin.token", std::string(32, 't'));
  EXPECT_TRUE(holder.has_token());
  EXPECT_TRUE(holder.accepts(std::string(32, 't')));
}

}  // namespace
}  // namespace kelp_proxy::admin
