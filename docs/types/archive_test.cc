#include "docs/types/archive.h"

#include <gtest/gtest.h>

#include "docs/zip_testing.h"

namespace kelp_docs::types::archive {
namespace {

using kelp_docs::testing::package;
using kelp_docs::testing::zeros_entry;
using kelp_docs::testing::zip;
using kelp_docs::testing::ZipEntry;
using namespace std::string_literals;

constexpr std::uint64_t kMiB = 1 << 20;

DocError damaged() { return DocError::unreadable("a part of it is damaged"); }

TEST(ArchiveOpenTest, Refusals) {
  const std::string ok = package({{"word/document.xml", "<w/>"}});
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"three bytes", "PK\3", "the file could not be read (it isn't an Office file)"},
      {"a PDF named .docx", "%PDF-1.7\n...", "the file could not be read (it isn't an Office file)"},
      {"encrypted Office file", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + std::string(500, '\0'), "the file is password-protected"},
      {"zip signature, cut before its directory", ok.substr(0, ok.size() / 2),
       "the file could not be read (it isn't a valid Office file)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Archive::open(c.bytes);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), c.message);
  }
  EXPECT_TRUE(Archive::open(ok));
}

TEST(ArchiveOpenTest, EntryLimit) {
  std::vector<ZipEntry> entries;
  for (std::size_t i = 0; i < kMaxEntries; ++i) entries.push_back(ZipEntry{"p" + std::to_string(i), {}, 0});
  const std::string a_bytes = zip(entries);
  auto a = Archive::open(a_bytes);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->entries(), kMaxEntries);
  EXPECT_EQ(a->position("p9999"), 9999u);

  entries.push_back(ZipEntry{"one-more", {}, 0});
  const std::string over = zip(entries);
  auto b = Archive::open(over);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "the file could not be read (it has more than 10000 parts)");
  EXPECT_FALSE(has_part(over, "p0"));
}

TEST(ArchiveUnpackTest, PerPartBudget) {
  // Exactly 50 MiB unpacks; one byte more is refused, even with nothing else unpacked.
  const std::string a_bytes = zip({zeros_entry("exact", 50 * kMiB), zeros_entry("over", 50 * kMiB + 1)});
  auto a = Archive::open(a_bytes);
  ASSERT_TRUE(a);
  auto exact = a->unpack(0);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), 50 * kMiB);
  EXPECT_EQ(a->unpacked(), 50 * kMiB);

  const std::string b_bytes = zip({zeros_entry("over", 50 * kMiB + 1)});
  auto b = Archive::open(b_bytes);
  auto over = b->unpack(0);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), DocError::unpacks_too_large(200));
  EXPECT_EQ(over.error().message(), "the file unpacks to more than 200 MB");
}

TEST(ArchiveUnpackTest, PerFileBudget) {
  // After 180 MiB, 20 MiB and one byte is refused and 20 MiB still unpacks; then nothing is left.
  const std::string bytes = zip({zeros_entry("a", 45 * kMiB), zeros_entry("b", 45 * kMiB), zeros_entry("c", 45 * kMiB),
                                 zeros_entry("d", 45 * kMiB), zeros_entry("over", 20 * kMiB + 1),
                                 zeros_entry("fits", 20 * kMiB), ZipEntry{"empty", ""}, ZipEntry{"one", "x"}});
  auto a = Archive::open(bytes);
  ASSERT_TRUE(a);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(a->check(i), 45 * kMiB);
  EXPECT_EQ(a->unpacked(), 180 * kMiB);
  EXPECT_EQ(a->unpack(4).error(), DocError::unpacks_too_large(200));
  EXPECT_EQ(a->unpacked(), 180 * kMiB);  // a refused part adds nothing
  auto fits = a->unpack(5);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(a->unpacked(), 200 * kMiB);
  EXPECT_EQ(*a->unpack(6), "");
  EXPECT_EQ(a->unpack(7).error(), DocError::unpacks_too_large(200));
  EXPECT_EQ(a->check(7).error(), DocError::unpacks_too_large(200));
}

TEST(ArchiveUnpackTest, BombIsRefusedAfterTheAllowance) {
  // 3.5 GB of zeros in a few megabytes, with its true size declared and with a small size
  // declared: both stop one byte past the allowance, holding no more than a chunk.
  ZipEntry honest = zeros_entry("word/document.xml", 3500 * kMiB);
  ZipEntry liar = honest;
  liar.size = 100;
  for (const ZipEntry& e : {honest, liar}) {
    const std::string bytes = zip({e});
    auto a = Archive::open(bytes);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->text("word/document.xml").error(), DocError::unpacks_too_large(200));
    EXPECT_EQ(a->check(0).error(), DocError::unpacks_too_large(200));
    EXPECT_EQ(a->unpacked(), 0u);
  }
}

TEST(ArchiveUnpackTest, DeclaredSizesBoundNothing) {
  const std::string body(5000, 'x');
  for (std::uint64_t declared : {std::uint64_t{10}, std::uint64_t{4'000'000'000}}) {
    SCOPED_TRACE(declared);
    ZipEntry e{"part", body};
    e.size = declared;
    const std::string a_bytes = zip({e});
    auto a = Archive::open(a_bytes);
    ASSERT_TRUE(a);
    auto bytes = a->unpack(0);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(*bytes, body);
    EXPECT_EQ(a->unpacked(), body.size());
  }
}

TEST(ArchiveUnpackTest, DamagedParts) {
  ZipEntry bad_crc{"a", "hello hello", 8};
  bad_crc.crc = 1234;
  ZipEntry bzip2{"a", "hello", 12};
  ZipEntry encrypted{"a", "hello", 0, 1};
  ZipEntry bad_data{"a", "hello", 8};
  bad_data.packed = "\xFF\xFF\xFF\xFF";
  for (const ZipEntry& e : {bad_crc, bzip2, encrypted, bad_data}) {
    SCOPED_TRACE(e.method);
    const std::string a_bytes = zip({e});
    auto a = Archive::open(a_bytes);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->unpack(0).error(), damaged());
    EXPECT_EQ(a->check(0).error(), damaged());
    EXPECT_EQ(a->unpacked(), 0u);
  }
  EXPECT_EQ(damaged().message(), "the file could not be read (a part of it is damaged)");
}

TEST(ArchiveUnpackTest, FoldersCostNothingAndEveryUnpackCounts) {
  const std::string a_bytes = zip({ZipEntry{"word/", {}, 0}, ZipEntry{"x.xml", "12345"}});
  auto a = Archive::open(a_bytes);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a->unpack(0), "");
  EXPECT_EQ(a->unpacked(), 0u);
  EXPECT_EQ(*a->unpack(1), "12345");
  EXPECT_EQ(*a->unpack(1), "12345");
  EXPECT_EQ(a->unpacked(), 10u);  // the same part twice counts twice
  EXPECT_EQ(a->names(), (std::vector<std::string>{"word/", "x.xml"}));
}

TEST(ArchiveTextTest, MarksAndValidity) {
  const std::string a_bytes = package({
      {"mark-only", "\xFF\xFE"},
      {"utf8-mark", "\xEF\xBB\xBF<a/>"},
      {"utf16le", "\xFF\xFE<\0a\0/\0>\0"s},
      {"utf16be", "\xFE\xFF\0<\0a\0/\0>"s},
      {"latin1", "caf\xE9"},
      {"ppt/presentation.xml", "<p/>"},
  });
  auto a = Archive::open(a_bytes);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a->text("mark-only"), "");
  EXPECT_EQ(*a->text("utf8-mark"), "<a/>");
  EXPECT_EQ(*a->text("utf16le"), "<a/>");
  EXPECT_EQ(*a->text("utf16be"), "<a/>");
  EXPECT_EQ(a->text("latin1").error().message(), "the file could not be read (a part of it isn't valid text)");
  EXPECT_EQ(*a->text("ppt/presentation.xml"), "<p/>");
  EXPECT_EQ(*a->text("PPT/presentation.xml"), std::nullopt);  // names compare byte for byte
  EXPECT_EQ(*a->text("missing"), std::nullopt);
}

TEST(ArchiveNamesTest, CodePage437NamesAreDecoded) {
  // 0x82 is "é" in code page 437; a name that is valid UTF-8 is taken as it is.
  ZipEntry old{"caf\x82.xml", "old"};
  ZipEntry utf8{"na\xC3\xAFve.xml", "new"};
  const std::string bytes = zip({old, utf8});
  auto a = Archive::open(bytes);
  ASSERT_TRUE(a);
  EXPECT_EQ(**a->text("caf\xC3\xA9.xml"), "old");
  EXPECT_EQ(**a->text("na\xC3\xAFve.xml"), "new");
  EXPECT_TRUE(has_part(bytes, "caf\xC3\xA9.xml"));
}

TEST(HasPartTest, NeverFails) {
  const std::string docx = package({{"word/document.xml", "<w/>"}});
  EXPECT_TRUE(has_part(docx, "word/document.xml"));
  EXPECT_FALSE(has_part(docx, "xl/workbook.xml"));
  EXPECT_FALSE(has_part("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + std::string(600, '\0'), "word/document.xml"));
  EXPECT_FALSE(has_part("plain text", "word/document.xml"));
  EXPECT_FALSE(has_part(docx.substr(0, docx.size() - 10), "word/document.xml"));
  EXPECT_FALSE(has_part("", "word/document.xml"));
}

}  // namespace
}  // namespace kelp_docs::types::archive
