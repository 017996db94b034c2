#include "text/base64.h"

#include <gtest/gtest.h>

namespace kelp_text::base64 {
namespace {

TEST(Base64, RoundTrips) {
  using namespace std::string_view_literals;
  // RFC 4648's test vectors, and every byte value.
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\x00"sv, "//4A"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(encode(bytes), text);
    EXPECT_EQ(decode(text), bytes) << text;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= all.size(); n += 37) EXPECT_EQ(decode(encode(all.substr(0, n))), all.substr(0, n));
}

// Six bits at a time, as the RFC describes it: the reference the table-driven code must match at
// every length, across its wide steps, its runs and their ends.
std::string plain_encode(std::string_view bytes) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t bit = 0; bit < bytes.size() * 8; bit += 6) {
    unsigned v = 0;
    for (std::size_t b = bit; b < bit + 6; ++b) {
      const unsigned one = b < bytes.size() * 8 ? (static_cast<unsigned char>(bytes[b / 8]) >> (7 - b % 8)) & 1 : 0;
      v = v << 1 | one;
    }
    out += kAlphabet[v];
  }
  while (out.size() % 4 != 0) out += '=';
  return out;
}

TEST(Base64, MatchesAPlainReadingAtEveryLength) {
  std::string bytes;
  for (std::size_t i = 0; i < 1100; ++i) bytes.push_back(static_cast<char>((i * 167 + i / 256) & 0xFF));
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const std::string_view b = std::string_view(bytes).substr(0, n);
    const std::string text = plain_encode(b);
    ASSERT_EQ(encode(b), text) << n;
    ASSERT_EQ(decode(text), b) << n;
  }
  // A stray character anywhere in a long text is found where it stands.
  const std::string text = plain_encode(bytes);
  for (std::size_t at = 0; at < text.size() - 4; at += 7) {
    std::string broken = text;
    broken[at] = '.';
    const auto r = decode(broken);
    ASSERT_FALSE(r) << at;
    EXPECT_EQ(r.error(), "not base64: a character outside the alphabet at byte " + std::to_string(at));
  }
}

// Every byte value at every place of a block the wide path reads at once: the alphabet's 64 are
// read as their values, every other byte is refused where it stands.
TEST(Base64, EveryByteIsReadOrRefusedWhereverItStands) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string base = plain_encode(std::string(96, '\x5a'));  // 128 characters, no padding
  for (std::size_t at : {std::size_t{0}, std::size_t{13}, std::size_t{31}, std::size_t{32}, std::size_t{63}, std::size_t{100}}) {
    for (int c = 0; c < 256; ++c) {
      std::string text = base;
      text[at] = static_cast<char>(c);
      const auto r = decode(text);
      const std::size_t value = kAlphabet.find(static_cast<char>(c));
      if (value == std::string_view::npos) {
        ASSERT_FALSE(r) << at << " " << c;
        EXPECT_EQ(r.error(), "not base64: a character outside the alphabet at byte " + std::to_string(at));
        continue;
      }
      ASSERT_TRUE(r) << at << " " << c;
      EXPECT_EQ(plain_encode(*r), text) << at << " " << c;
    }
  }
}

TEST(Base64, RefusesWhatIsNotStrictlyBase64) {
  struct Case {
    std::string_view text, error;
  };
  const Case cases[] = {
      {"Zg", "not base64: the length is not a multiple of 4 at byte 2"},
      {"Zm8", "not base64: the length is not a multiple of 4 at byte 3"},
      {"Zh==", "not base64: bits left over at byte 1"},
      {"Zm9=", "not base64: bits left over at byte 2"},
      {"Zm9v\n", "not base64: the length is not a multiple of 4 at byte 5"},
      {"Zm 9", "not base64: a character outside the alphabet at byte 2"},
      {"Zm-v", "not base64: a character outside the alphabet at byte 2"},
      {"Z===", "not base64: a character outside the alphabet at byte 1"},
      {"Zg==Zg==", "not base64: a character outside the alphabet at byte 2"},
      {"=Zm9", "not base64: a character outside the alphabet at byte 0"},
      {"Zm9v\xc3\xa9Zg", "not base64: a character outside the alphabet at byte 4"},
  };
  for (const Case& c : cases) {
    const auto r = decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace kelp_text::base64
