#include "download/extract.h"

#include <gtest/gtest.h>

#include "download/test_archives.h"
#include "testing/temp_dir.h"

namespace kelp_download {
namespace {

using kelp_testing::read_file;
using kelp_testing::TempDir;
using kelp_testing::write_file;
using testing::Entry;

TEST(Extract, TarEntryPathsCompareByComponent) {
  struct Case {
    const char* stored;
    const char* wanted;
    bool same;
  } cases[] = {
      {"lib/libpdfium.so", "lib/libpdfium.so", true},
      {"lib//libpdfium.so", "lib/libpdfium.so", true},   // a doubled separator does not matter
      {"lib/./libpdfium.so", "lib/libpdfium.so", true},  // nor does an inner "."
      {"lib/libpdfium.so/", "lib/libpdfium.so", true},
      {"./lib/libpdfium.so", "lib/libpdfium.so", false},  // a leading "." does
      {"/lib/libpdfium.so", "lib/libpdfium.so", false},
      {"lib/../lib/libpdfium.so", "lib/libpdfium.so", false},
      {"LIB/libpdfium.so", "lib/libpdfium.so", false},
      {"lib/libpdfium.so.1", "lib/libpdfium.so", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_entry_path(c.stored, c.wanted), c.same) << c.stored;
}

TEST(Extract, TarGzTakesOnlyTheFirstMatchingEntryToTheTarget) {
  TempDir dir;
  std::filesystem::create_directories(dir / "store/staging");
  write_file(dir / "a.tgz", testing::tar_gz({
                                {"../../escape", "evil"},
                                {"/tmp/kelp-absolute-escape", "evil"},
                                {"lib", "", Entry::Type::directory},
                                {"lib/other.so", "other"},
                                {"lib//libpdfium.so", "the library"},
                                {"lib/libpdfium.so", "a later copy"},
                            }));
  const auto target = dir / "store/staging/libpdfium.so";
  ASSERT_TRUE(extract_tar_gz(dir / "a.tgz", "lib/libpdfium.so", target));
  EXPECT_EQ(read_file(target), "the library");
  // Nothing but the target was written anywhere.
  std::vector<std::string> found;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir.path())) found.push_back(e.path().lexically_relative(dir.path()).string());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"a.tgz", "store", "store/staging", "store/staging/libpdfium.so"}));
  EXPECT_FALSE(std::filesystem::exists("/tmp/kelp-absolute-escape"));
}

TEST(Extract, TarGzFailures) {
  TempDir dir;
  write_file(dir / "dotted.tgz", testing::tar_gz({{"./lib/libpdfium.so", "x"}}));
  write_file(dir / "link.tgz", testing::tar_gz({{"lib/libpdfium.so", "/etc/passwd", Entry::Type::symlink}}));
  write_file(dir / "folder.tgz", testing::tar_gz({{"lib/libpdfium.so", "", Entry::Type::directory}}));
  std::string noise;
  for (std::uint32_t x = 1; noise.size() < 100000; x = x * 1664525 + 1013904223) noise += static_cast<char>(x >> 24);
  std::string cut = testing::tar_gz({{"lib/libpdfium.so", noise}});
  write_file(dir / "cut.tgz", cut.substr(0, cut.size() / 2));
  write_file(dir / "garbage.tgz", "this is not gzip at all, just some words that go on for a while........");
  struct Case {
    const char* archive;
    DownloadError::Kind kind;
    const char* text;  // empty: any text
  } cases[] = {
      {"dotted.tgz", DownloadError::Kind::failed, "not in the archive"},
      {"link.tgz", DownloadError::Kind::failed, "not a regular file"},
      {"folder.tgz", DownloadError::Kind::failed, "not a regular file"},
      {"cut.tgz", DownloadError::Kind::io, ""},
      {"garbage.tgz", DownloadError::Kind::io, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    auto r = extract_tar_gz(dir / c.archive, "lib/libpdfium.so", dir / "out");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().detail();
    if (*c.text != 0) {
      EXPECT_EQ(r.error().detail(), c.text);
    }
    EXPECT_FALSE(r.error().detail().empty());
  }
  auto missing = extract_tar_gz(dir / "nothing.tgz", "lib/libpdfium.so", dir / "out");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), DownloadError::io((dir / "nothing.tgz").string() + ": No such file or directory"));
}

TEST(Extract, ZipEntriesByExactName) {
  TempDir dir;
  for (auto mode : {testing::ZipMode::deflate, testing::ZipMode::store}) {
    std::string bytes = testing::zip({{"../evil", "x"},
                                      {"bin/libonnxruntime.so", std::string(50000, 'o') + "end"},
                                      {"bin/other", "y"}},
                                     mode);
    ASSERT_FALSE(bytes.empty());
    write_file(dir / "a.zip", bytes);
    ASSERT_TRUE(extract_zip(dir / "a.zip", "bin/libonnxruntime.so", dir / "lib.so"));
    EXPECT_EQ(read_file(dir / "lib.so"), std::string(50000, 'o') + "end");
    EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "evil"));

    auto missing = extract_zip(dir / "a.zip", "bin//libonnxruntime.so", dir / "lib.so");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), DownloadError::failed("not in the archive"));
  }
}

TEST(Extract, ZipFailures) {
  TempDir dir;
  write_file(dir / "garbage.zip", "PK but not really a zip archive, only words and more words.......");
  auto garbage = extract_zip(dir / "garbage.zip", "x", dir / "out");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind(), DownloadError::Kind::failed);

  std::string locked = testing::zip({{"secret.bin", "hidden"}}, testing::ZipMode::encrypted);
  if (locked.empty()) GTEST_SKIP() << "this libarchive cannot write encrypted zip entries";
  write_file(dir / "locked.zip", locked);
  auto encrypted = extract_zip(dir / "locked.zip", "secret.bin", dir / "out");
  ASSERT_FALSE(encrypted);
  EXPECT_EQ(encrypted.error(), DownloadError::failed("the entry is encrypted"));
}

}  // namespace
}  // namespace kelp_download
