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
