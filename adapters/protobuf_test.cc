#include "adapters/protobuf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/test_support.h"

namespace {

using namespace kelp_adapters::claude_web;
using namespace std::string_literals;

using kelp_adapters::test_support::len_field;
using kelp_adapters::test_support::varint_field;

const auto identity = [](std::string_view text, FieldPath) { return std::string(text); };

std::string kind(const FieldValue& v) {
  if (std::holds_alternative<Text>(v)) return "text:" + std::string(std::get<Text>(v).text);
  if (std::holds_alternative<Message>(v)) return "message";
  return "opaque";
}

TEST(Protobuf, ClassifiesEachField) {
  struct Case {
    std::string name, bytes, want;
  };
  const std::vector<Case> cases = {
      {"empty message", "", ""},
      {"varint", varint_field(1, 150), "1 opaque;"},
      {"fixed64 and fixed32", "\x09\x01\x02\x03\x04\x05\x06\x07\x08\x15\x01\x02\x03\x04"s, "1 opaque;2 opaque;"},
      {"text", len_field(2, "hello\tthere\r\n"), "2 text:hello\tthere\r\n;"},
      {"empty text", len_field(3, ""), "3 text:;"},
      // Valid UTF-8, but U+0003 is a control character: not text; it reads as a message whose
      // field 1 holds "abc".
      {"0A 03 61 62 63", len_field(1, "\x0A\x03" "abc"), "1 message;"},
      {"control bytes that are no message", len_field(1, "\x01\x02"), "1 opaque;"},
      {"C1 control U+0085", len_field(1, "a\xC2\x85"), "1 opaque;"},
      {"no-break space is text", len_field(1, "a\xC2\xA0" "b"), "1 text:a\xC2\xA0" "b;"},
      {"invalid UTF-8", len_field(1, "\xFF\xFE"), "1 opaque;"},
      {"DEL", len_field(1, "a\x7F"), "1 opaque;"},
      // A message of one text of 40 bytes is 0A 28 and the text: all printable, and a message.
      {"printable message holding a text", len_field(2, len_field(1, std::string(40, 'a'))), "2 message;"},
      {"printable message holding a message", len_field(2, len_field(1, len_field(1, std::string(32, 'a')))),
       "2 message;"},
      // "Hi" reads as field 9 with the varint 0x69, but holds no text: a text.
      {"printable bytes that read as varints only", len_field(1, "Hi"), "1 text:Hi;"},
      {"printable bytes with a message cut off", len_field(1, "\n(" + std::string(39, 'a')),
       "1 text:\n(" + std::string(39, 'a') + ";"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fields = parse_fields(c.bytes);
    ASSERT_TRUE(fields);
    std::string got;
    std::size_t raw = 0;
    for (const Field& f : *fields) {
      got += std::to_string(f.number) + " " + kind(f.value) + ";";
      raw += f.raw.size();
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(raw, c.bytes.size());
  }
}

TEST(Protobuf, UnreadableMessages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"field number 0", "\x00\x01"s},
      {"group start", "\x0B"s},
      {"group end", "\x0C"s},
      {"wire type 6", "\x0E\x00"s},
      {"wire type 7", "\x0F\x00"s},
      {"tag cut off", "\x80"s},
      {"varint value cut off", "\x08\x80"s},
      {"varint value missing", "\x08"s},
      {"varint of 11 bytes", "\x08\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"s},
      {"fixed64 short", "\x09\x01\x02\x03"s},
      {"fixed32 short", "\x0D\x01"s},
      {"length past the end", "\x0A\x05" "abc"s},
      {"huge length", "\x0A\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F"s},
      {"length missing", "\x0A"s},
      {"good field then junk", len_field(1, "ok") + "\x07"s},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse_fields(bytes));
    EXPECT_FALSE(is_message(bytes));
    EXPECT_FALSE(rewrite(bytes, identity));
    EXPECT_FALSE(count_text_parse(bytes));
    EXPECT_EQ(append_to_last_text(bytes, "x"), bytes);
  }
}

TEST(Protobuf, RewriteKeepsEveryUnchangedByte) {
  // A non-minimal varint (1 written in three bytes), a text whose length prefix is non-minimal,
  // then the text that changes.
  const std::string odd_varint = "\x10\x81\x80\x00"s;
  const std::string odd_length = "\x1A\x82\x00" "ab"s;
  const std::string message = odd_varint + odd_length + len_field(4, "[EMAIL_1]");
  std::vector<std::string> seen;
  auto out = rewrite(message, [&](std::string_view text, FieldPath) {
    seen.emplace_back(text);
    return text == "[EMAIL_1]" ? "alice@example.com"s : std::string(text);
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, odd_varint + odd_length + len_field(4, "alice@example.com"));
  EXPECT_EQ(seen, (std::vector<std::string>{"ab", "[EMAIL_1]"}));

  // Nothing changed: none, and the caller keeps its bytes.
  EXPECT_FALSE(rewrite(message, identity));
  // A text replaced by the empty text is its tag and a zero length.
  auto emptied = rewrite(len_field(5, "x"), [](std::string_view, FieldPath) { return ""s; });
  EXPECT_EQ(emptied, "\x2A\x00"s);
  // A changed text with a non-minimal length prefix is written back with a shortest one.
  auto shortened = rewrite(odd_length, [](std::string_view, FieldPath) { return "abc"s; });
  EXPECT_EQ(shortened, "\x1A\x03" "abc"s);
}

// A nested message whose first field is a text of 32 to 126 bytes is printable from its first
// byte (0x0A, a line feed) on; rewritten as a text, its inner length would be left as it was.
TEST(Protobuf, ShortNestedTextsAreRewrittenWithEveryLength) {
  const std::string prompts[] = {
      "Mail anna.keller@example.org the invoice now.",                      // 45 bytes
      "Please write to anna.keller@example.org about the invoice today.",   // 64 bytes
      "Write to anna.keller@example.org, today.",                           // 40 bytes
  };
  for (const std::string& prompt : prompts) {
    SCOPED_TRACE(prompt.size());
    const std::string message = len_field(1, "id") + len_field(2, len_field(1, prompt));
    auto out = rewrite(message, [](std::string_view text, FieldPath) {
      std::string t(text);
      if (auto at = t.find("anna.keller@example.org"); at != std::string::npos) t.replace(at, 23, "[EMAIL_1]");
      return t;
    });
    ASSERT_TRUE(out);
    std::string want = prompt;
    want.replace(want.find("anna.keller@example.org"), 23, "[EMAIL_1]");
    EXPECT_EQ(*out, len_field(1, "id") + len_field(2, len_field(1, want)));
    static constexpr std::uint64_t kPrompt[] = {2, 1};
    EXPECT_EQ(field_text(*out, kPrompt), want);
  }
}

TEST(Protobuf, NestedTextsCarryTheirPath) {
  const std::string inner = varint_field(1, 7) + len_field(2, "deep text");
  const std::string message = len_field(1, "top") + len_field(3, inner) + len_field(3, inner);
  std::vector<std::string> paths;
  auto out = rewrite(message, [&](std::string_view text, FieldPath path) {
    std::string p;
    for (auto n : path) p += std::to_string(n) + ".";
    paths.push_back(p + std::string(text));
    return text == "deep text" ? "longer deep text"s : std::string(text);
  });
  EXPECT_EQ(paths, (std::vector<std::string>{"1.top", "3.2.deep text", "3.2.deep text"}));
  const std::string new_inner = varint_field(1, 7) + len_field(2, "longer deep text");
  EXPECT_EQ(out, len_field(1, "top") + len_field(3, new_inner) + len_field(3, new_inner));

  std::vector<std::string> texts;
  collect_text(message, texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"top", "deep text", "deep text"}));
  EXPECT_EQ(count_text_parse(message), 3u);
}

TEST(Protobuf, AppendsToTheLastText) {
  const std::string inner = len_field(1, "a") + len_field(2, "b");
  const std::string message = len_field(1, "first") + len_field(2, inner) + varint_field(3, 1);
  // The last text sits in the nested message, which is written again with the longer text.
  EXPECT_EQ(append_to_last_text(message, "+"),
            len_field(1, "first") + len_field(2, len_field(1, "a") + len_field(2, "b+")) + varint_field(3, 1));
  // No text, or nothing to add: unchanged.
  EXPECT_EQ(append_to_last_text(varint_field(1, 2), "+"), varint_field(1, 2));
  EXPECT_EQ(append_to_last_text(message, ""), message);

  static constexpr std::uint64_t kAt[] = {2, 1};
  auto edited = edit_texts_at(message, kAt, [](std::string_view t, bool last) { return std::string(t) + (last ? "!" : "?"); });
  EXPECT_EQ(edited, len_field(1, "first") + len_field(2, len_field(1, "a!") + len_field(2, "b")) + varint_field(3, 1));
  static constexpr std::uint64_t kNowhere[] = {9};
  EXPECT_FALSE(edit_texts_at(message, kNowhere, [](std::string_view t, bool) { return std::string(t); }));
}

TEST(Protobuf, FieldTextTakesTheFirstFieldOfANumber) {
  const std::string message = varint_field(1, 5) + len_field(1, len_field(2, "id"));
  static constexpr std::uint64_t kOne[] = {1};
  static constexpr std::uint64_t kOneTwo[] = {1, 2};
  EXPECT_FALSE(field_text(message, kOne));     // the first field 1 is a varint
  EXPECT_FALSE(field_text(message, kOneTwo));  // and no message either
  const std::string nested = len_field(1, len_field(2, "id")) + len_field(1, "later");
  EXPECT_EQ(field_text(nested, kOneTwo), "id");
  EXPECT_FALSE(field_text(nested, kOne));  // a message, not a text
  EXPECT_EQ(field_text(len_field(1, "t"), kOne), "t");
  EXPECT_FALSE(field_text(len_field(1, "t"), kOneTwo));
}

TEST(Protobuf, DeepNestingStaysOpaque) {
  // Ten thousand levels: reading must neither recurse that deep nor find the text at the bottom.
  std::string deep = len_field(1, "\x01" "bottom");
  for (int i = 0; i < 10'000; ++i) deep = len_field(1, deep);
  EXPECT_TRUE(parse_fields(deep));
  EXPECT_EQ(count_text_parse(deep), 0u);
  EXPECT_FALSE(rewrite(deep, [](std::string_view, FieldPath) { return "x"s; }));

  // Within the limit, nested texts are found.
  std::string shallow = len_field(2, "found");
  for (int i = 0; i < 10; ++i) shallow = len_field(1, shallow + varint_field(3, 1));
  std::vector<std::string> texts;
  collect_text(shallow, texts);
  EXPECT_EQ(texts, std::vector<std::string>{"found"});
}

}  // namespace
