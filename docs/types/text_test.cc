#include "docs/types/text.h"

#include <gtest/gtest.h>

#include "docs/formats.h"
#include "docs/types/charset.h"

namespace kelp_docs::types::text {
namespace {

using namespace std::string_literals;

TEST(TextDecodeTest, EncodingsAndMarks) {
  struct Case {
    const char* name;
    std::string bytes, want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"utf-8 as it stands", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"utf-8 mark removed", "\xEF\xBB\xBFhi", "hi"},
      {"utf-8 mark, bad bytes replaced", "\xEF\xBB\xBF" "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"utf-16le mark only", "\xFF\xFE", ""},
      {"utf-16le", "\xFF\xFEh\0i\0"s, "hi"},
      {"utf-16be", "\xFE\xFF\0h\0i"s, "hi"},
      {"utf-16le surrogate pair", "\xFF\xFE\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"},
      {"utf-16le lone surrogate and odd byte", "\xFF\xFE\x00\xD8x\0y"s, "\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {"a second mark stays", "\xFF\xFE\xFF\xFEh\0"s, "\xEF\xBB\xBFh"},
      // windows-1252, found by the detector
      {"latin word", "caf\xE9", "caf\xC3\xA9"},
      {"latin sentence",
       "R\xE9sum\xE9: the caf\xE9 meeting with Fran\xE7ois is on Thursday. Price: 20\x80.\n",
       "R\xC3\xA9sum\xC3\xA9: the caf\xC3\xA9 meeting with Fran\xC3\xA7ois is on Thursday. Price: 20\xE2\x82\xAC.\n"},
      {"csv in windows-1252", "name,city\nJos\xE9,S\xE3o Paulo\nZo\xEB,Z\xFCrich\n",
       "name,city\nJos\xC3\xA9,S\xC3\xA3o Paulo\nZo\xC3\xAB,Z\xC3\xBCrich\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.bytes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(TextDecodeTest, DetectedLegacyEncodings) {
  struct Case {
    const char* name;
    std::string bytes, want;
  };
  // The same sentences in their usual legacy encodings.
  const std::string ru = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBA\xD0\xB0\xD0\xBA "
                          "\xD0\xB4\xD0\xB5\xD0\xBB\xD0\xB0? \xD0\xAD\xD1\x82\xD0\xBE \xD1\x82\xD0\xB5\xD1\x81\xD1\x82.\n";
  const Case cases[] = {
      {"windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2, \xEA\xE0\xEA \xE4\xE5\xEB\xE0? \xDD\xF2\xEE \xF2\xE5\xF1\xF2.\n", ru},
      {"shift_jis", "\x82\xB1\x82\xEA\x82\xCD\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x83\x65\x83\x4C\x83\x58\x83\x67\x82\xC5\x82\xB7\x81\x42\n",
       "\xE3\x81\x93\xE3\x82\x8C\xE3\x81\xAF\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD"
       "\xE3\x82\xB9\xE3\x83\x88\xE3\x81\xA7\xE3\x81\x99\xE3\x80\x82\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.bytes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(TextDecodeTest, BinaryIsRefused) {
  const std::string hundred(99, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    bool text;
  };
  const Case cases[] = {
      {"utf-16 without a mark", "h\0i\0"s, false},
      {"valid utf-8 with a zero byte", "a\0b"s, false},
      {"utf-16 mark, then U+0000", "\xFF\xFE" "a\0\0\0"s, false},
      {"zero byte among bad utf-8", "\xFF\0"s, false},
      {"100 characters, one vertical tab", hundred + "\v", true},
      {"100 characters, two controls", std::string(98, 'a') + "\v\x1B", false},
      {"99 characters, one escape", std::string(98, 'a') + "\x1B", false},
      {"C1 control counts", std::string(98, 'a') + "\xC2\x85", false},
      {"DEL counts", std::string(98, 'a') + "\x7F", false},
      {"tabs, line ends and form feeds never count", "\t\n\r\f\t\n\r\f", true},
      {"one control in a hundred, spread", [] {
         std::string s;
         for (int i = 0; i < 4; ++i) s += std::string(37, 'a') + "\x01" + std::string(62, 'b');
         return s;
       }(),
       true},
      {"one control in fifty, spread", [] {
         std::string s;
         for (int i = 0; i < 4; ++i) s += std::string(13, 'a') + "\x01" + std::string(36, 'b');
         return s;
       }(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.bytes);
    EXPECT_EQ(r.has_value(), c.text);
    if (!c.text) {
      EXPECT_EQ(r.error(), DocError::not_text());
    }
  }
  EXPECT_EQ(DocError::not_text().message(), "the file isn't text");
}

TEST(TextReaderTest, ReadsTheFileItself) {
  const std::string source = "int main() {\r\n  return 0;\t// done\r\n}\n";
  TextType code(CODE, handler::Group::Code);
  ReadResult r = code.read(source, Limits{});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->markdown, source);  // byte for byte, no fence or heading
  EXPECT_EQ((*r)->pages, 1u);
  EXPECT_EQ((*r)->form, TextForm::Plain);

  ReadResult empty = code.read("", Limits{});
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->markdown, "");
  EXPECT_EQ((*empty)->pages, 1u);

  Limits small;
  small.max_bytes = 1 << 20;
  EXPECT_TRUE(code.read(std::string(1 << 20, 'a'), small));
  EXPECT_EQ(code.read(std::string((1 << 20) + 1, 'a'), small).error(), DocError::too_large((1 << 20) + 1, 1 << 20));
}

TEST(TextTypeTest, NameOnlyNeverCachedAlwaysReady) {
  TextType data(DATA, handler::Group::TextAndData);
  EXPECT_EQ(data.format().name, "data");
  EXPECT_FALSE(data.sniff("{\"json\": true}"));
  EXPECT_FALSE(data.cached());
  EXPECT_TRUE(data.default_enabled());
  EXPECT_EQ(data.status(), handler::Status::ready());
}

TEST(CharsetTest, MarksNeedTheirWholeLength) {
  EXPECT_EQ(charset::split_bom("\xEF\xBB").bom, charset::Bom::None);
  EXPECT_EQ(charset::split_bom("\xEF\xBB\xBF").rest, "");
  EXPECT_EQ(charset::split_bom("\xFE\xFFx").bom, charset::Bom::Utf16Be);
  EXPECT_EQ(charset::split_bom("\xFF").bom, charset::Bom::None);
}

TEST(CharsetTest, UnmappedBytesBecomeTheReplacementCharacter) {
  // 0xD2 has no character in windows-1253: U+FFFD, never ICU's U+001A, which would read as a
  // control character. 0x81 in windows-1252 is U+0081, as browsers read it.
  EXPECT_EQ(charset::decode("a\xD2z", "windows-1253"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(charset::decode("a\x81z", "windows-1252"), "a\xC2\x81z");
  EXPECT_EQ(charset::decode("\xE2\x82", "UTF-8"), "\xEF\xBF\xBD");
  EXPECT_EQ(charset::decode(std::string(40000, 'x'), "UTF-16LE").size(), 20000u * 3);  // crosses chunks
}

}  // namespace
}  // namespace kelp_docs::types::text
