#include "engine/placeholder.h"

#include <gtest/gtest.h>

#include <string>

using kelp_engine::PlaceholderFormat;

namespace {
PlaceholderFormat fmt(std::string_view t = "[{TYPE}_{N}]") {
  auto f = PlaceholderFormat::parse(t);
  if (!f) ADD_FAILURE() << f.error();
  return *f;
}
}  // namespace

TEST(PlaceholderFormat, ParseChecksInOrder) {
  struct Case {
    std::string tmpl, error;
  };
  const std::string once = "the format must contain {TYPE} and {N} exactly once";
  const std::string ends = "the format must start and end with literal text, such as [ and ]";
  const std::string symbol = "the format must start with a symbol, not a letter, digit or _";
  const std::string sep = "{TYPE} and {N} must be separated by literal text, such as _";
  const Case cases[] = {
      {"", once},
      {"[{TYPE}]", once},
      {"[{TYPE}_{TYPE}_{N}]", once},
      {"{TYPE}_{N}]", ends},
      {"[{TYPE}_{N}", ends},
      {"a{TYPE}_{N}]", symbol},
      {"\xC3\xA9{TYPE}_{N}]", symbol},  // a letter of another script
      {"1{TYPE}_{N}]", symbol},
      {"_{TYPE}_{N}]", symbol},
      {"[{TYPE}{N}]", sep},
      {"{TYPE}{N}", ends},  // several faults: the earliest check speaks
      {"a{TYPE}{N}]", symbol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl);
    auto f = PlaceholderFormat::parse(c.tmpl);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), c.error);
  }
}

TEST(PlaceholderFormat, DefaultTemplate) {
  auto f = fmt();
  EXPECT_EQ(f.max_len(), 44u);
  EXPECT_EQ(f.format(kelp_engine::kinds::email(), 12), "[EMAIL_12]");
  EXPECT_EQ(f.open(), "[");
  EXPECT_EQ(f.close(), "]");
  EXPECT_EQ(f.middle(), U"_");
}

TEST(PlaceholderFormat, NumberFirstTemplate) {
  auto f = fmt("<{N}:{TYPE}>");
  EXPECT_EQ(f.format("EMAIL", 12), "<12:EMAIL>");
  auto t = f.tokens("x <12:EMAIL> y");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].kind, "EMAIL");
  EXPECT_EQ(t[0].n, 12u);
  // opening literal missing: the core must then be written exactly
  auto z = f.fuzzy_tokens_after(std::nullopt, "see 12:EMAIL> now");
  ASSERT_EQ(z.size(), 1u);
  EXPECT_EQ(z[0].kind, "EMAIL");
  EXPECT_TRUE(z[0].closed);
  EXPECT_FALSE(z[0].exact);
  EXPECT_TRUE(f.fuzzy_tokens_after(std::nullopt, "see 12:email> now").empty());
  // with the kind last, the tolerant matcher must take the whole kind, not stop at one letter
  auto w = f.fuzzy_tokens_after(std::nullopt, "<12:EMAIL> and < 3 : phone >");
  ASSERT_EQ(w.size(), 2u);
  EXPECT_TRUE(w[0].exact);
  EXPECT_EQ(w[0].end, 10u);
  EXPECT_EQ(w[1].kind, "PHONE");
  EXPECT_EQ(w[1].n, 3u);
}

TEST(PlaceholderFormat, MetacharactersAreLiteral) {
  auto f = fmt("(.{TYPE}|{N}$)");
  EXPECT_EQ(f.tokens("(.EMAIL|3$)").size(), 1u);
  EXPECT_EQ(f.tokens("(xEMAIL|3$)").size(), 0u);
  EXPECT_EQ(f.tokens("(.EMAIL_3$)").size(), 0u);
}

TEST(PlaceholderFormat, OpeningLiteralOfSeveralBytes) {
  // A text is searched only where it holds the opening literal whole.
  auto f = fmt("\u00ab{TYPE}\u00b7{N}\u00bb");
  EXPECT_EQ(f.tokens("see \u00abEMAIL\u00b74\u00bb now").size(), 1u);
  EXPECT_EQ(f.tokens("see EMAIL\u00b74\u00bb now \u00bb\u00ab").size(), 0u);
  EXPECT_EQ(f.tokens("\u00abEMAIL\u00b74\u00bb").size(), 1u);
}

TEST(PlaceholderFormat, StrictTokens) {
  auto f = fmt();
  struct Case {
    std::string text;
    std::vector<std::tuple<std::string, std::uint64_t, std::size_t, std::size_t>> want;
  };
  const std::string k32(32, 'K'), k33(33, 'K');
  const Case cases[] = {
      {"mail [EMAIL_1] and [PHONE_2]", {{"EMAIL", 1, 5, 14}, {"PHONE", 2, 19, 28}}},
      {"[CREDIT_CARD_3]", {{"CREDIT_CARD", 3, 0, 15}}},
      {"[" + k32 + "_1]", {{k32, 1, 0, 36}}},
      {"[" + k33 + "_1]", {}},
      {"[EMAIL_123456789]", {{"EMAIL", 123456789, 0, 17}}},
      {"[EMAIL_1234567890]", {}},
      {"[EMAIL_007]", {{"EMAIL", 7, 0, 11}}},
      {"[EMAIL_0]", {{"EMAIL", 0, 0, 9}}},
      {"[email_1] [ EMAIL_1] [EMAIL 1]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = f.tokens(c.text);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, std::get<0>(c.want[i]));
      EXPECT_EQ(got[i].n, std::get<1>(c.want[i]));
      EXPECT_EQ(got[i].start, std::get<2>(c.want[i]));
      EXPECT_EQ(got[i].end, std::get<3>(c.want[i]));
    }
  }
}

TEST(PlaceholderFormat, TolerantTokens) {
  auto f = fmt();
  struct Case {
    std::string text;
    bool found;
    bool exact = false, closed = false;
  };
  const Case cases[] = {
      {"[EMAIL_1]", true, true, true},
      {"[ email 1 ]", true, false, true},
      {"[Email-1]", true, false, true},
      {"\\[EMAIL\\_1\\]", true, false, true},
      {"EMAIL_1", true, false, false},
      {"x EMAIL_1 y", true, false, false},
      {"[EMAIL_1", true, false, false},
      {"EMAIL 1", false},
      {"[EMAIL 1", false},
      {"myEMAIL_1", false},
      {"EMAIL_1x", false},
      {"[EMAIL_1234567890]", false},
      {"[email_01]", true, false, true},
      // Runs of up to four spaces or tabs, so that a stream can hold any match whole.
      {"[ \t  email \t  1\t\t\t\t]", true, false, true},
      {"[     email_1]", false},
      {"[EMAIL_1     ]", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = f.fuzzy_tokens_after(std::nullopt, c.text);
    ASSERT_EQ(got.size(), c.found ? 1u : 0u);
    if (!c.found) continue;
    EXPECT_EQ(got[0].kind, "EMAIL");
    EXPECT_EQ(got[0].n, 1u);
    EXPECT_EQ(got[0].exact, c.exact);
    EXPECT_EQ(got[0].closed, c.closed);
  }
}

TEST(PlaceholderFormat, TolerantBoundaryUsesCharacterBefore) {
  auto f = fmt();
  EXPECT_TRUE(f.fuzzy_tokens_after(U'a', "EMAIL_1 x").empty());
  EXPECT_EQ(f.fuzzy_tokens_after(U' ', "EMAIL_1 x").size(), 1u);
  EXPECT_EQ(f.fuzzy_tokens_after(std::nullopt, "EMAIL_1 x").size(), 1u);
  EXPECT_EQ(f.fuzzy_tokens_after(U'a', "[EMAIL_1] x").size(), 1u);  // the opening literal is a boundary
}

// ---- holding back the end of a streamed text ----


TEST(HoldFrom, Examples) {
  struct Case {
    bool fuzzy;
    std::string text;
    std::string held;
  };
  const auto f = fmt();
  const Case cases[] = {
      {false, "Your address is [EMA", "[EMA"},
      {false, "[EMAIL_1].", ""},
      {false, "see [", "["},
      {false, "see [email", ""},  // a lower-case letter cannot follow the opening literal
      {false, "[EMAIL_1", "[EMAIL_1"},
      {false, "[EMAIL_", "[EMAIL_"},
      {false, "[EMAIL_1]", ""},  // complete: restored now
      {false, "[" + std::string(43, 'A'), ""},  // 44 bytes cannot be a beginning of a placeholder
      {false, "[" + std::string(42, 'A'), "[" + std::string(42, 'A')},
      {false, "a [b [EM", "[EM"},
      {false, "[EM [EMAIL_2", "[EMAIL_2"},  // the earliest position that can still grow wins
      {false, "[CREDIT_CARD_12", "[CREDIT_CARD_12"},
      {false, "plain words", ""},
      {false, "", ""},
      {false, "caf\xC3\xA9 [", "["},
      {true, "see EMAIL_1", "EMAIL_1"},  // its closing literal may still come
      {true, "EMAIL_1 now", ""},
      {true, "Hi JOHN", "JOHN"},  // a word in capitals may still become a kind
      {true, "[world is big]", "[world is big]"},  // bracketed, nothing recognised yet
      {true, "[world is big].", ""},               // the full stop is outside the opening form
      {true, "[EMAIL_1]", ""},                     // complete at the start: restored now
      {true, "some words \\", "\\"},
      {true, "see [ email 1", "[ email 1"},
      {true, "see \\[EMAIL\\_1", "\\[EMAIL\\_1"},
      {true, "myEMAIL_1", ""},  // not at a word start
      {true, "see EMAIL_1 ", "EMAIL_1 "},  // spaces may still stand before the closing literal
      {true, "x [EMAIL _3]", ""},  // complete: no position inside it holds its end back
      // followed by what can no longer close it: complete as well, restored now with its opening
      {true, "[ EMAIL_1 EM", "EM"},
      {true, "[ EMAIL_1 \\x", ""},
      {true, "[ EMAIL_1 \\", "[ EMAIL_1 \\"},  // a Markdown-escaped closing literal may come
      {true, "lower case words", ""},
      {true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.fuzzy ? "fuzzy: " : "strict: ") + c.text);
    const std::size_t at = c.fuzzy ? f.hold_from_fuzzy(c.text) : f.hold_from(c.text);
    EXPECT_EQ(c.text.substr(at), c.held);
  }
}

TEST(HoldFrom, TwoCharacterOpening) {
  const auto f = fmt("<<{TYPE}_{N}>>");
  EXPECT_EQ(f.hold_from("text <"), 5u);
  EXPECT_EQ(f.hold_from("text <<EMAIL_3>"), 5u);  // the closing literal is not complete yet
  EXPECT_EQ(f.hold_from("text <<EMAIL_3>>"), 16u);
  EXPECT_TRUE(f.could_complete("<"));
  EXPECT_TRUE(f.could_complete("<<"));
  EXPECT_FALSE(f.could_complete("<x"));
}

TEST(HoldFrom, CouldComplete) {
  const auto f = fmt();
  struct Tail {
    std::string tail;
    bool could;
  };
  const Tail tails[] = {
      {"", false},     {"[", true},         {"[E", true},           {"[EMAIL_1", true},  {"[EMAIL_1]", false},
      {"[EMAIL_1]x", false}, {"[e", false}, {"x[", false},          {"[EMAIL 1", false},
      {"[" + std::string(42, 'A'), true},   {"[" + std::string(43, 'A'), false},
  };
  for (const Tail& t : tails) {
    SCOPED_TRACE(t.tail);
    EXPECT_EQ(f.could_complete(t.tail), t.could);
  }
}

TEST(HoldFrom, FuzzyBoundedTail) {
  const auto f = fmt();
  // No more than the longest tolerant match can be held, whatever it is made of.
  EXPECT_EQ(f.fuzzy_max_len(), 112u);
  const std::string long_run = "see " + std::string(2 * f.fuzzy_max_len(), 'A');
  EXPECT_LE(long_run.size() - f.hold_from_fuzzy(long_run), f.fuzzy_max_len());
}

TEST(HoldFrom, FuzzyNumberFirstBareFormIsNotHeld) {
  // The bare form starts only at an ASCII capital: the number is passed on, only the word in
  // capitals waits.
  const auto f = fmt("<{N}:{TYPE}>");
  const std::string text = "see 12:EMAIL";
  EXPECT_EQ(text.substr(f.hold_from_fuzzy(text)), "EMAIL");
}

TEST(HoldFrom, NeverInsideACharacter) {
  const auto f = fmt("\xC2\xAB{TYPE}_{N}\xC2\xBB");  // «EMAIL_1»
  const std::string text = "\xC3\xA9t\xC3\xA9 \xC2\xAB" "EMAIL";
  const std::size_t at = f.hold_from(text);
  EXPECT_EQ(text.substr(at), "\xC2\xAB" "EMAIL");
  const std::string fuzzy_text = "\xE2\x82\xAC\xE2\x82\xAC \xC2\xAB" "EMAIL_1";
  EXPECT_EQ(fuzzy_text.substr(f.hold_from_fuzzy(fuzzy_text)), "\xC2\xAB" "EMAIL_1");
}
