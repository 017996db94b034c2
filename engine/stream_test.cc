#include "engine/stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/test_rules.h"
#include "text/unicode.h"

namespace unicode = kelp_text::unicode;

using namespace kelp_engine;
using kelp_engine::testing::TestRules;

namespace {

class StreamTest : public ::testing::Test {
 protected:
  void build(bool fuzzy) {
    TestRules setup;
    setup.fuzzy = fuzzy;
    engine = *Engine::builder().compiled_rules(setup.compile()).build();
    // EMAIL_1 .. EMAIL_10 are known; the first holds characters JSON must escape.
    (void)engine->vault().get_or_create(kScope, kinds::email(), "a\"b\\c\nd@example.com");
    for (int i = 2; i <= 10; ++i) (void)engine->vault().get_or_create(kScope, kinds::email(), "u" + std::to_string(i) + "@x.io");
  }

  // Feeds the pieces; checks every piece passed on is whole UTF-8 (when the text is); returns the
  // joined output.
  std::string stream(const std::vector<std::string_view>& pieces, Insert insert, Report* report = nullptr) {
    std::string text;
    for (std::string_view p : pieces) text += p;
    const bool valid = unicode::valid_utf8(text);
    StreamRestorer s(insert);
    std::string out;
    for (std::string_view p : pieces) {
      const std::string piece = s.push(*engine, kScope, p);
      EXPECT_TRUE(!valid || unicode::valid_utf8(piece)) << piece;
      out += piece;
    }
    const std::string last = s.finish(*engine, kScope);
    EXPECT_TRUE(!valid || unicode::valid_utf8(last)) << last;
    EXPECT_TRUE(s.pending().empty());
    if (report) *report = s.report();
    return out + last;
  }

  std::string whole(std::string_view text, Insert insert, Report* report = nullptr) {
    const Restored r = engine->restore_after(kScope, std::nullopt, text, insert);
    if (report) *report = r.report;
    return r.text;
  }

  inline static const ScopeId kScope = ScopeId::profile("s");
  std::shared_ptr<Engine> engine;
};

const std::string kText =
    "Dear [EMAIL_1], caf\xC3\xA9 [EMAIL_10] and [EMAIL_11] \xE2\x82\xAC[EMAIL_2][[EMAIL_3]] "
    "[EMA [email_4] [EMAIL_ [EMAIL_5 \xF0\x9F\x98\x80 [" + std::string(50, 'A') + "] end [EMAIL_9]";

// The text cut at every pair of byte offsets (every split into three pieces, the middle one
// possibly empty) and into random pieces of 1 to 20 bytes.
std::vector<std::vector<std::string_view>> chunkings(std::string_view text) {
  std::vector<std::vector<std::string_view>> out;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    out.push_back({text.substr(0, i), text.substr(i)});
    for (std::size_t j = i; j <= text.size() && j < i + 12; ++j) {
      out.push_back({text.substr(0, i), text.substr(i, j - i), text.substr(j)});
    }
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t n = std::min<std::size_t>(text.size() - at, 1 + rng() % 20);
      pieces.push_back(text.substr(at, n));
      at += n;
    }
    out.push_back(pieces);
  }
  std::vector<std::string_view> bytes;
  for (std::size_t at = 0; at < text.size(); ++at) bytes.push_back(text.substr(at, 1));
  out.push_back(bytes);
  return out;
}

}  // namespace

TEST_F(StreamTest, AnyChunkingGivesTheWholeTextResult) {
  build(false);
  for (Insert insert : {Insert::plain, Insert::json_string}) {
    Report expected_report;
    const std::string expected = whole(kText, insert, &expected_report);
    ASSERT_EQ(expected_report.restored, 5u);
    ASSERT_EQ(expected_report.unresolved, 1u);
    for (const auto& pieces : chunkings(kText)) {
      Report report;
      ASSERT_EQ(stream(pieces, insert, &report), expected) << pieces.size() << " pieces";
      ASSERT_EQ(report, expected_report);
    }
  }
}

TEST_F(StreamTest, TolerantModeOnOrdinaryText) {
  build(true);
  const std::string text =
      "Write to [EMAIL_1] or EMAIL_2, or [ email 3 ], \\[EMAIL\\_4\\] and [Email-5]. Hi JOHN, see "
      "[EMAIL_10] then EMAIL_6 \xC3\xA9t\xC3\xA9 myEMAIL_7 (EMAIL_3 ] [EMAIL _4] or EMAIL_3\\] [EMAIL_7";
  Report expected_report;
  const std::string expected = whole(text, Insert::plain, &expected_report);
  ASSERT_EQ(expected_report.restored, 11u);
  for (const auto& pieces : chunkings(text)) {
    ASSERT_EQ(stream(pieces, Insert::plain), expected) << pieces.size() << " pieces";
  }
}

// A held tail that outgrows the window is given up, and the hold must then not move inside a
// placeholder, cutting it from its opening literal. Two ways it did: a run of stray continuation
// bytes read as part of the character before them (no placeholder holds one: each is a
// character of its own), and a placeholder held on although what followed could no longer close
// it (it is complete, and restored at once). And a tolerant match longer than what was held
// (a long run of tabs after the opening literal, a long kind of escaped underscores) was held
// until the window was full, then cut.
TEST_F(StreamTest, TolerantModeHeldTailsNeverCutAPlaceholder) {
  build(true);
  for (const std::string& text : {"x [ EMAIL_1 EMAIL_4" + std::string(63, '\x8B') + "]\xBE" "EMAIL_4 or y",
                                  "x [ EMAIL_1 EM" + std::string(76, '2') + "AIL_ y",
                                  "[ " + std::string(78, '\t') + "EMAIL_1 ", "[ " + std::string(120, '\t') + "EMAIL_1 ",
                                  "[ EMAIL" + std::string(80, '\t') + "_1 ", "[ EMAIL_1" + std::string(90, '\t') + "] ",
                                  "[ " + std::string(3, '\t') + "EMAIL_1" + std::string(4, ' ') + "]",
                                  "[ E" + std::string(60, '1') + "\\_1 ]", "[E" + std::string(20, 'A') + R"(\_\_\_\_\_\_\_\_\_\_\_\_\_\_\_\_\_\_\__1 ] x)"}) {
    SCOPED_TRACE(text);
    for (Insert insert : {Insert::plain, Insert::json_string}) {
      const std::string expected = whole(text, insert);
      for (const auto& pieces : chunkings(text)) {
        ASSERT_EQ(stream(pieces, insert), expected) << pieces.size() << " pieces";
      }
    }
  }
}

TEST_F(StreamTest, PassesOnEarlyAndHoldsOnlyWhatMayGrow) {
  build(false);
  StreamRestorer s;
  EXPECT_EQ(s.push(*engine, kScope, "Your address is [EMA"), "Your address is ");
  EXPECT_EQ(s.pending(), "[EMA");
  EXPECT_EQ(s.push(*engine, kScope, ""), "");
  EXPECT_EQ(s.push(*engine, kScope, "IL_2]. "), "u2@x.io. ");
  EXPECT_EQ(s.push(*engine, kScope, "caf\xC3"), "caf");  // half a character waits
  EXPECT_EQ(s.push(*engine, kScope, "\xA9 [EMA"), "\xC3\xA9 ");
  EXPECT_EQ(s.finish(*engine, kScope), "[EMA");
  EXPECT_EQ(s.report().restored, 1u);
  EXPECT_EQ(s.finish(*engine, kScope), "");  // empty afterwards
  EXPECT_EQ(s.report().restored, 1u);
}

TEST_F(StreamTest, TolerantModeJudgesABarePlaceholderByTheLastCharacter) {
  build(true);
  StreamRestorer s;
  std::string out = s.push(*engine, kScope, "word");
  out += s.push(*engine, kScope, "EMAIL_2 x");
  out += s.finish(*engine, kScope);
  EXPECT_EQ(out, "wordEMAIL_2 x");  // a letter stood before it
  StreamRestorer t;
  out = t.push(*engine, kScope, "word ");
  out += t.push(*engine, kScope, "EMAIL_2 x");
  out += t.finish(*engine, kScope);
  EXPECT_EQ(out, "word u2@x.io x");
}

TEST_F(StreamTest, JsonStringInsertKeepsArgumentsValid) {
  build(false);
  StreamRestorer s(Insert::json_string);
  std::string out = s.push(*engine, kScope, "{\"to\":\"[EMAI");
  out += s.push(*engine, kScope, "L_1]\"}");
  out += s.finish(*engine, kScope);
  EXPECT_EQ(out, "{\"to\":\"a\\\"b\\\\c\\nd@example.com\"}");
}
