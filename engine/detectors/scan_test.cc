#include "engine/detectors/scan.h"

#include <gtest/gtest.h>

#include "engine/detectors/plain_search.h"

#include <string>
#include <vector>

namespace kelp_engine {
void PrintTo(const DigitRun& r, std::ostream* os) { *os << "[" << r.start << "," << r.end << ") " << r.digits; }
void PrintTo(const NumberGroup& g, std::ostream* os) {
  *os << "runs " << g.first << ".." << g.last << ", " << g.digits << " digits, " << g.chars << " characters";
}
namespace detect::plain {
void PrintTo(const RunLists& l, std::ostream* os) {
  *os << "free " << ::testing::PrintToString(l.free) << "\ngroups " << ::testing::PrintToString(l.groups)
      << "\nlarge runs " << ::testing::PrintToString(l.large_runs) << "\nlarge " << ::testing::PrintToString(l.large)
      << "\ncapital " << ::testing::PrintToString(l.capital);
}
}  // namespace detect::plain
}  // namespace kelp_engine

namespace kelp_engine::detect {
namespace {

// Texts with digits of several scripts and byte lengths side by side: Arabic-Indic (2 bytes),
// Devanagari, Thai and full-width (3), mathematical bold (4), and characters that look like digits
// but are no decimal digits (superscript two, circled one, Roman numeral).
struct Case {
  const char* name;
  std::string text;
  std::vector<DigitRun> want;
};

const Case kCases[] = {
    {"empty", "", {}},
    {"no digits", "no digits here, none at all: \u00b2 \u2460 \u2167", {}},
    {"only digits", "0123456789", {{0, 10, 10}}},
    {"runs at both ends", "12 ab 345", {{0, 2, 2}, {6, 9, 3}}},
    {"one digit between letters", "a1b", {{1, 2, 1}}},
    {"ASCII digits after sixteen letters", "abcdefghijklmnop12qrstuvwxyz", {{16, 18, 2}}},
    {"Arabic-Indic", "x \u0661\u0662\u0663 y", {{2, 8, 3}}},
    {"scripts mixed in one run", "12\u0661\u0662\u0966\uff13\U0001D7CE3", {{0, 17, 8}}},
    {"Thai and full-width", "\u0e51\u0e52-\uff11\uff12", {{0, 6, 2}, {7, 13, 2}}},
    {"four-byte digit alone", "\U0001D7CE", {{0, 4, 1}}},
    {"superscript ends a run", "12\u00b23", {{0, 2, 2}, {4, 5, 1}}},
    {"runs across blocks of sixteen bytes", "abcdefghijklmn0123456789 and 01234567890123456789012345678901234567",
     {{14, 24, 10}, {29, 67, 38}}},
    {"digits of other scripts across a block's end", "abcdefghijklm12\u0661\u0662x", {{13, 19, 4}}},
    {"ASCII block after a wide digit", "\u0661abcdefghijklmnopq12345678901234567", {{0, 2, 1}, {19, 36, 17}}},
    // Blocks of 64 bytes: a run over a block's end, a block all digits, and a character of two
    // bytes over a block's end with digits of either kind after it.
    {"run over a block of 64 bytes", std::string(60, 'a') + "0123456789", {{60, 70, 10}}},
    {"block all digits", "abcde" + std::string(150, '7') + "x1", {{5, 155, 150}, {156, 157, 1}}},
    {"run ending at a block's end", std::string(62, ' ') + "12 34", {{62, 64, 2}, {65, 67, 2}}},
    {"wide digit over a block's end, ASCII after", std::string(63, 'a') + "\u0661" + "23 4" + std::string(70, 'b'),
     {{63, 67, 3}, {68, 69, 1}}},
    {"wide digit over a block's end, wide after", std::string(63, 'a') + "\u0661\u0662" + std::string(64, '5'),
     {{63, 131, 66}}},
    {"no-digit wide character over a block's end", std::string(63, 'a') + "\u00e9" + "9" + std::string(64, 'b') + "8",
     {{65, 66, 1}, {130, 131, 1}}},
    // Masks are found for 64 blocks (4096 bytes) at a time.
    {"run over a batch of blocks", std::string(4090, 'a') + "0123456789 5", {{4090, 4100, 10}, {4101, 4102, 1}}},
    {"wide digit over a batch's end", std::string(4095, 'a') + "\u0661" + "2" + std::string(40, 'c'), {{4095, 4098, 2}}},
    {"long text, runs past the first block",
     "The quarter ended at 1,204,332.50 with 17 invoices \u0967\u0968 open; call 555-0100.",
     {{21, 22, 1}, {23, 26, 3}, {27, 30, 3}, {31, 33, 2}, {39, 41, 2}, {51, 57, 2}, {69, 72, 3}, {73, 77, 4}}},
};

TEST(DigitRuns, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(digit_runs(c.text), c.want);
    const ScanText shared(c.text);
    EXPECT_EQ(&shared.digit_runs(), &shared.digit_runs()) << "found once";
    EXPECT_EQ(shared.digit_runs(), c.want);
  }
}

TEST(DigitRuns, FreeRunsLeaveOutThoseHeldInsideAWord) {
  const Case kFree[] = {
      {"letters on both sides", "a3f9b", {}},
      {"underscore on both sides", "_12_", {}},
      {"a letter on one side only", "v2 x9y 7b", {{1, 2, 1}, {7, 8, 1}}},
      {"at the ends of the text", "12ab34", {{0, 2, 2}, {4, 6, 2}}},
      {"thirteen digits are kept, twelve are not", "a1234567890123b a123456789012b", {{1, 14, 13}}},
      {"letters outside ASCII keep a run", "\u00e912\u00e9", {{2, 4, 2}}},
      {"a digit of another script between ASCII letters", "a\u0661b", {}},
      {"separators keep a run", "a-12-b a 34 b", {{2, 4, 2}, {9, 11, 2}}},
  };
  for (const Case& c : kFree) {
    SCOPED_TRACE(c.name);
    const ScanText shared(c.text);
    EXPECT_EQ(shared.free_runs(), c.want);
  }
}

TEST(DigitRuns, ListsAreThoseReadRunByRun) {
  // The free runs, groups, large groups and capital runs, found in one pass over the runs, against
  // each list read from its description: runs at the edges of blocks of 16, 32 and 64 bytes and of
  // a text shorter than one, runs of 12 and 13 digits inside words, separators of every kind and
  // digits of other scripts, a capital letter or a space and one at the start of a text.
  const std::string pad63(63, 'x'), pad31(31, 'y'), pad15(15, 'z');
  const std::vector<std::string> texts = {
      "",
      "7",
      "A1",
      " 1",
      "AB1",
      "A 1 B 22 c 3 D4e",
      "x123456789012y x1234567890123y _12_ a-12-b",
      "4111 1111 1111 1111 and 4111-1111-1111-1111.",
      "+44 20 7946 0958, (415) 555-2671 / 81.2.69.160",
      "12\u00a034\u202f56 78\u00a0x 9\u00c2",
      "\uff11\uff12-\uff13 \u0661\u0662.\u0663 A\u0664",
      "1 2 3 4 5 6 7 8, 1.2.3 4-5",
      "trailing separators 12-- 34 ((56)) 7.",
      // Runs alone of 5 and 6 digits, with a run of either script, or none, after their separators.
      "lone 123456, 12345 x 12345\u00a06 12345-\u0661 12345..a 99999 1234 (5) 54321",
      pad15 + "1 2",
      pad31 + "12 34",
      pad63 + "4 111111 11",
      pad63 + "A12 B 3" + pad63 + "Z9",
      "DE89 3704 0044 0532 0130 00 GB29NWBK60161331926819",
      "2026-11-05T12:34:56.789Z INFO [worker-3] GET /api/v2/orders/12345 200 17ms",
      "DIGEST = \"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\"",
      std::string(5000, '1') + " 2",
  };
  ScanText shared("");
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(plain::listed(ScanText(t)), plain::run_lists(t));
    // Again over a ScanText that listed another text before.
    shared.reset(t);
    EXPECT_EQ(plain::listed(shared), plain::run_lists(t));
  }
}

TEST(DigitRuns, CapitalRunsFollowACapitalLetterOrASpaceAfterOne) {
  struct CapitalCase {
    const char* name;
    std::string text;
    std::vector<std::size_t> want;  // indices in digit_runs()
  };
  const CapitalCase kCapital[] = {
      {"a capital letter before", "DE89 x 12 GB29", {0, 2}},
      {"a space after a capital letter", "AB 12 34 C 56 c 78", {0, 2}},
      {"neither", "ab12 _3 -4 \u00c912 (5)", {}},
      {"two spaces", "A  12", {}},
      {"a run at offset 0", "1 A 2", {1}},
      {"a run at offset 1", "A1 B2", {1}},
      {"a space at offset 1", " 1 X 2", {1}},
      {"the first run at offset 2", "AB12", {0}},
      {"held inside a word", "xY12z", {0}},
  };
  for (const CapitalCase& c : kCapital) {
    SCOPED_TRACE(c.name);
    const ScanText shared(c.text);
    std::vector<DigitRun> want;
    for (const std::size_t i : c.want) want.push_back(digit_runs(c.text)[i]);
    EXPECT_EQ(shared.capital_runs(), want);
  }
}

TEST(DigitRuns, LargeGroupsHoldSixDigitsOrFourRuns) {
  // Groups of 1 digit; 5 digits in 2 runs; 6 digits; 4 runs of 1; 6 digits in 2 runs; 5 in 3.
  // Their runs are listed apart, numbered from 0.
  const ScanText shared("1,22-333,123456,1.2.3.4,12345 6,1-2-345");
  const std::vector<NumberGroup> want = {{0, 0, 6, 6}, {1, 4, 4, 7}, {5, 6, 6, 7}};
  const std::vector<DigitRun> runs = {{9, 15, 6},  {16, 17, 1}, {18, 19, 1}, {20, 21, 1},
                                      {22, 23, 1}, {24, 29, 5}, {30, 31, 1}};
  EXPECT_EQ(shared.large_groups(), want);
  EXPECT_EQ(shared.large_runs(), runs);
  EXPECT_EQ(shared.number_groups().size(), 6u);
}

TEST(DigitRuns, GroupsJoinFreeRunsAcrossSeparatorsOnly) {
  // Each group as {first run, last run, digits, characters}; the free runs are numbered in order.
  struct GroupCase {
    const char* name;
    std::string text;
    std::vector<NumberGroup> want;
  };
  const GroupCase kGroups[] = {
      {"no digits", "none here", {}},
      {"a card in blocks", "4111 1111-1111 1111 ok", {{0, 3, 16, 20}}},
      {"several separators, the trailing ones counted", "(415) 555-2671. ", {{0, 2, 10, 15}}},
      {"a dotted quad", "at 81.2.69.160:", {{0, 3, 8, 11}}},
      {"no-break spaces count as one character each", "12 34 56", {{0, 2, 6, 8}}},
      {"a letter or a colon ends a group", "12:34 56a78 9", {{0, 0, 2, 2}, {1, 2, 4, 5}, {3, 4, 3, 4}}},
      {"a run held inside a word ends a group and is in none", "1 x2y 3", {{0, 0, 1, 2}, {1, 1, 1, 1}}},
      {"digits of another script", "١٢-٣", {{0, 1, 3, 4}}},
  };
  for (const GroupCase& c : kGroups) {
    SCOPED_TRACE(c.name);
    const ScanText shared(c.text);
    EXPECT_EQ(shared.number_groups(), c.want);
  }
}

TEST(DigitCursor, AnswersAsTheScanDoes) {
  // At every character boundary, asked in order, after a jump back, and from a byte inside a
  // character: the first digit at or after the offset, as next_digit finds it in the text.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ScanText shared(c.text);
    DigitCursor forward(shared);
    for (std::size_t at = 0; at <= c.text.size(); ++at) {
      SCOPED_TRACE(at);
      const std::size_t want = next_digit(c.text, at);
      DigitCursor fresh(shared);
      EXPECT_EQ(fresh.next(at), want);
      if ((static_cast<unsigned char>(c.text[at]) & 0xC0) == 0x80) continue;  // inside a character
      EXPECT_EQ(forward.next(at), want);
      if (want != npos) {
        const DigitRun& r = forward.run();
        EXPECT_TRUE(r.start <= want && want < r.end) << ::testing::PrintToString(r);
      }
    }
    if (!c.want.empty()) {
      EXPECT_EQ(forward.next(0), c.want.front().start) << "asked again from the start";
    }
  }
}

}  // namespace
}  // namespace kelp_engine::detect
