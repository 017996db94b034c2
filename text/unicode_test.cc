#include "text/unicode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace unicode = kelp_text::unicode;

namespace {

// Well-formed and ill-formed UTF-8 at every place the fast path can meet it: inside and after
// runs of eight ASCII bytes, and cut short at the end.
TEST(Unicode, ValidUtf8) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::string run(8, 'a');
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {run + run + "\xC3\xA9", true},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD", true},  // 3 and 4 bytes, U+FFFD itself
      {"\xF4\x8F\xBF\xBF", true},                            // U+10FFFF
      {"\xC0\xAF", false},                                   // overlong
      {"\xE0\x80\xAF", false},                               // overlong
      {"\xF0\x80\x80\xAF", false},                           // overlong
      {"\xED\xA0\x80", false},                               // a surrogate
      {"\xF4\x90\x80\x80", false},                           // past U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},                                       // a lone continuation byte
      {run + "\xFF", false},
      {run + "abc\xE2\x82", false},                          // cut short at the end
      {"abcdefg\xC3", false},
      {run + "\xC3\xA9" + run + "\xFE" + run, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(unicode::valid_utf8(c.text), c.valid);
    EXPECT_EQ(unicode::sanitize_utf8(c.text) == c.text, c.valid);
    EXPECT_TRUE(unicode::valid_utf8(unicode::sanitize_utf8(c.text)));
  }
}

// ASCII is skipped in blocks of sixteen and eight bytes: a sequence is judged wherever it falls
// in or after a block, and no block reads past the end. Each text lies in a buffer of exactly its
// size, so that the sanitizer build sees a read past it.
TEST(Unicode, ValidUtf8AtEveryPlaceOfAnAsciiRun) {
  auto valid = [](const std::string& text) {
    const auto buffer = std::make_unique<char[]>(text.size());
    std::memcpy(buffer.get(), text.data(), text.size());
    return unicode::valid_utf8(std::string_view(buffer.get(), text.size()));
  };
  for (std::size_t size = 1; size <= 40; ++size) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    EXPECT_TRUE(valid(std::string(size, 'a')));
    for (std::size_t at = 0; at < size; ++at) {
      SCOPED_TRACE(testing::Message() << "at " << at);
      std::string text(size, 'a');
      text[at] = '\xFF';
      EXPECT_FALSE(valid(text));
      text.replace(at, 1, "\xC3\xA9");
      EXPECT_TRUE(valid(text));
      text.erase(at + 1, 1);  // the sequence cut short
      EXPECT_FALSE(valid(text));
    }
  }
}

TEST(Unicode, DecodeAtAndBefore) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF";
  struct Case {
    std::size_t at;
    char32_t c;
    std::size_t len;
  };
  const Case cases[] = {{0, U'a', 1}, {1, U'\u00e9', 2}, {3, U'\u20ac', 3}, {6, U'\U0001F600', 4},
                        {10, 0xFFFD, 1}, {2, 0xFFFD, 1}, {11, unicode::kNone, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    std::size_t len = 99;
    EXPECT_EQ(unicode::decode_at(text, c.at, &len), c.c);
    EXPECT_EQ(len, c.len);
  }
  EXPECT_EQ(unicode::decode_before(text, 10), U'\U0001F600');
  EXPECT_EQ(unicode::decode_before(text, 3), U'\u00e9');
  EXPECT_EQ(unicode::decode_before(text, 0), unicode::kNone);
}

}  // namespace
