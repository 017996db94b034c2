#include "adapters/gzip.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using namespace kelp_adapters::claude_web;
using namespace std::string_literals;

std::string noise(std::size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Gzip, WritesTheFixedHeaderAndReadsBack) {
  const std::string z = *gzip("hello hello hello");
  ASSERT_GE(z.size(), 18u);
  // No name, comment or extra field; time 0; extra flags 4 (fastest); operating system 255.
  EXPECT_EQ(z.substr(0, 10), "\x1f\x8b\x08\x00\x00\x00\x00\x00\x04\xff"s);
  EXPECT_EQ(gunzip(z), "hello hello hello");

  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{70'000}, std::size_t{1} << 20}) {
    SCOPED_TRACE(n);
    const std::string data = noise(n);
    EXPECT_EQ(gunzip(*gzip(data)), data);
  }
}

// zlib failing to start (out of memory) fails the compression; it must not end the process.
TEST(Gzip, AZlibThatCannotStartFailsTheCompressionAlone) {
  auto refuse = [](void*, unsigned, unsigned) -> void* { return nullptr; };
  auto release = [](void*, void*) {};
  EXPECT_EQ(gzip("hello", refuse, release), std::nullopt);
}

TEST(Gzip, ReadsMembersInARow) {
  EXPECT_EQ(gunzip(*gzip("one ") + *gzip("two")), "one two");
}

TEST(Gzip, RefusesWhatIsNotGzip) {
  const std::string good = *gzip("some text to compress");
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 6] ^= 1;
  std::string bad_length = good;
  bad_length[bad_length.size() - 1] ^= 1;
  std::string bad_data = good;
  bad_data[12] ^= 0x55;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"not gzip", "plain text"},
      {"header only", good.substr(0, 10)},
      {"cut before the trailer", good.substr(0, good.size() - 8)},
      {"cut inside the trailer", good.substr(0, good.size() - 3)},
      {"checksum", bad_crc},
      {"length", bad_length},
      {"deflate data", bad_data},
      {"junk after the member", good + "junk"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto r = inflate_gzip(bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GunzipError::bad_data);
    EXPECT_FALSE(gunzip(bytes));
  }
}

TEST(Gzip, StopsAtTheLimit) {
  // Under 100 KB that inflate to 16 MiB must not be inflated beyond the limit.
  const std::string bomb = *gzip(std::string(std::size_t{16} << 20, '\0'));
  EXPECT_LT(bomb.size(), 100'000u);
  auto r = inflate_gzip(bomb, 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), GunzipError::too_large);
  EXPECT_EQ(inflate_gzip(*gzip("12345"), 5), "12345");
  EXPECT_FALSE(inflate_gzip(*gzip("123456"), 5));
}

}  // namespace
