#include "engine/dictionary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "engine/aho_corasick.h"
#include "engine/custom.h"
#include "engine/rules.h"
#include "testing/capture_log.h"

namespace {

using kelp_engine::Candidate;
using kelp_engine::DictionaryEntry;

struct Found {
  std::string text;
  std::string kind;
  friend bool operator==(const Found&, const Found&) = default;
};

std::vector<Found> find(const std::vector<DictionaryEntry>& entries, std::string_view text) {
  auto d = kelp_engine::Dictionary::make(entries);
  EXPECT_TRUE(d) << (d ? "" : d.error().message());
  std::vector<Candidate> out;
  d->find(text, out);
  std::vector<Found> f;
  for (const Candidate& c : out) {
    EXPECT_EQ(c.priority, 0);
    EXPECT_EQ(c.source.type, kelp_engine::Source::Type::dictionary);
    f.push_back({std::string(text.substr(c.start, c.end - c.start)), std::string(c.kind.name())});
  }
  return f;
}

TEST(AhoCorasick, AgreesWithNaiveSearch) {
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    const bool fold = round % 2;
    const bool dense = round % 4 < 2;
    std::vector<std::string> pats;
    for (int i = 0; i < 1 + static_cast<int>(rng() % 8); ++i) {
      std::string p;
      for (int j = 0; j < 1 + static_cast<int>(rng() % 4); ++j) p.push_back("abAB\xC3"[rng() % 5]);
      pats.push_back(p);
    }
    std::string text;
    for (int j = 0; j < 60; ++j) text.push_back("abABx\xC3"[rng() % 6]);
    kelp_engine::AhoCorasick ac(pats, fold, dense ? kelp_engine::AhoCorasick::kMaxDenseEntries : 0);
    ASSERT_EQ(ac.dense(), dense);
    std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> got, want;
    ac.find_overlapping(text, [&](std::size_t p, std::size_t s, std::size_t e) { got.emplace_back(p, s, e); });
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    auto eq = [&](char a, char b) { return fold ? low(a) == low(b) : a == b; };
    for (std::size_t p = 0; p < pats.size(); ++p)
      for (std::size_t s = 0; s + pats[p].size() <= text.size(); ++s)
        if (std::equal(pats[p].begin(), pats[p].end(), text.begin() + static_cast<long>(s), eq))
          want.emplace_back(p, s, s + pats[p].size());
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    ASSERT_EQ(got, want) << "round " << round;
  }
}

TEST(Dictionary, WholeWordsAndCaseGroups) {
  struct Case {
    const char* what;
    std::vector<DictionaryEntry> entries;
    std::string text;
    std::vector<Found> found;
  };
  const Case cases[] = {
      {"trimmed term", {{"  Acme \t", "CLIENT", false}}, "Acme, Inc.", {{"Acme", "CLIENT"}}},
      {"inside a word", {{"acme", "CLIENT", false}}, "acmes acme1 _acme xacme", {}},
      {"followed by punctuation", {{"acme", "CLIENT", false}}, "(acme). acme,", {{"acme", "CLIENT"}, {"acme", "CLIENT"}}},
      {"ASCII folding", {{"acme", "CLIENT", false}}, "ACME Acme aCmE", {{"ACME", "CLIENT"}, {"Acme", "CLIENT"}, {"aCmE", "CLIENT"}}},
      {"match case", {{"Acme", "CLIENT", true}}, "ACME Acme acme", {{"Acme", "CLIENT"}}},
      {"umlaut any case", {{"Müller", "NAME", false}}, "MÜLLER und müller, Müller",
       {{"MÜLLER", "NAME"}, {"müller", "NAME"}, {"Müller", "NAME"}}},
      {"non-ASCII neighbour is a word character", {{"ab", "X", false}}, "éab ab", {{"ab", "X"}}},
      {"same term, two kinds", {{"acme", "A", false}, {"acme", "B", false}}, "acme", {{"acme", "A"}, {"acme", "B"}}},
      {"overlapping terms", {{"new york", "CITY", false}, {"york times", "PAPER", false}}, "new york times",
       {{"new york", "CITY"}, {"york times", "PAPER"}}},
      {"groups in order", {{"straße", "S", false}, {"Acme", "A", true}, {"beta", "B", false}}, "straße beta Acme",
       {{"Acme", "A"}, {"beta", "B"}, {"straße", "S"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(find(c.entries, c.text), c.found);
  }
}

TEST(Dictionary, ExpandingLowerCaseKeepsOffsetsOfTheScannedText) {
  // U+0130 (capital I with dot above) lower-cases to two characters, so the copy runs ahead of the
  // text; candidates still carry the text's offsets.
  const std::string text = "\xC4\xB0stanbul ve \xC4\xB0zmir";
  auto f = find({{"izmir", "CITY", false}, {"i\xCC\x87stanbul", "CITY", false}}, text);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].text, "\xC4\xB0stanbul");

  // A term matching from the second character of the expansion (the combining dot) is dropped.
  auto d = kelp_engine::Dictionary::make({{"\xCC\x87x", "X", false}});
  ASSERT_TRUE(d);
  std::vector<Candidate> out;
  d->find("\xC4\xB0x", out);
  EXPECT_TRUE(out.empty());

  // A capital sigma always lowers to σ, with no final-sigma context, in term and text alike; a
  // final ς written as such stays a different letter.
  EXPECT_EQ(find({{"ΟΔΟΣ", "ROAD", false}}, "οδος ΟΔΟΣ"), (std::vector<Found>{{"ΟΔΟΣ", "ROAD"}}));
}

TEST(Dictionary, BuildErrors) {
  struct Case {
    std::vector<DictionaryEntry> entries;
    std::string message;
  };
  const Case cases[] = {
      {{{" \t ", "X", false}}, "dictionary entry 0: the term is empty"},
      {{{"a", "X", false}, {"\xE3\x80\x80", "X", false}}, "dictionary entry 1: the term is empty"},
      {{{"a", "x", false}}, "invalid type name \"x\": use 1 to 32 characters A-Z, 0-9 and _, starting with a letter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto d = kelp_engine::Dictionary::make(c.entries);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.message);
  }
}

TEST(Custom, FindsEveryMatchUnderTheRuleName) {
  auto c = kelp_engine::Custom::make({"order no", "ORDER", "\\d+"});
  ASSERT_TRUE(c);
  std::vector<Candidate> out;
  c->find("a 12 b 345", out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].start, 2u);
  EXPECT_EQ(out[1].end, 10u);
  EXPECT_EQ(out[1].priority, 5);
  ASSERT_TRUE(out[0].source.rule);
  EXPECT_EQ(*out[0].source.rule, "order no");
  EXPECT_EQ(out[0].kind.name(), "ORDER");

  // \b yields empty candidates only.
  auto b = kelp_engine::Custom::make({"b", "X", "\\b"});
  ASSERT_TRUE(b);
  out.clear();
  b->find("ab cd", out);
  EXPECT_FALSE(out.empty());
  for (const Candidate& x : out) EXPECT_EQ(x.start, x.end);
  EXPECT_TRUE(kelp_engine::resolve(out).empty());
}

// A position where the pattern runs out of its budget is left out, and counted; the search goes
// on after it, so the values further on are still found.
TEST(Custom, SearchGoesOnPastWhereTheBudgetRanOut) {
  // Only the first "a" of a run of 22 passes the lookahead, and from there the pattern
  // backtracks for ages.
  auto c = kelp_engine::Custom::make({"slow \"one\"", "NUM", "\\d{3}|(?=a{22})(a+)+[bc]"});
  ASSERT_TRUE(c);
  const std::string secret = "555 " + std::string(22, 'a') + "! 123 and 456";
  std::vector<Candidate> out;
  kelp_testing::CaptureLog log;
  EXPECT_EQ(c->search(secret, out), 1u);
  std::vector<std::string> found;
  for (const Candidate& x : out) found.push_back(secret.substr(x.start, x.end - x.start));
  EXPECT_EQ(found, (std::vector<std::string>{"555", "123", "456"}));
  EXPECT_EQ(log.text(),
            "warning regex rule \"slow \\\"one\\\"\" ran out of its search budget: 1 bytes of a text were not "
            "searched\n");
}

// \C matches a single byte, so its matches could cut a character in two: such a rule is refused.
TEST(Custom, APatternMatchingSingleBytesIsRefused) {
  auto c = kelp_engine::Custom::make({"bytes", "X", "\\C|\\b"});
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("\\C"), std::string::npos) << c.error().message();
  EXPECT_TRUE(kelp_engine::Custom::make({"letters", "X", "\\w+"}));
}

// A text on which the budget runs out again and again is searched on by the matcher that cannot
// backtrack: the values after it are still found, in bounded time; what that matcher cannot
// search (a back reference) is counted.
TEST(Custom, AfterRepeatedExhaustionTheRestIsSearchedWithoutBacktracking) {
  auto c = kelp_engine::Custom::make({"tok", "TOKEN", "(?:x+x+)+y|TOK-[0-9]{4}"});
  ASSERT_TRUE(c);
  const std::string text = "TOK-1111 then\n" + std::string(40, 'x') + "! and later TOK-2222 and TOK-3333";
  std::vector<Candidate> out;
  kelp_testing::CaptureLog log;
  const std::size_t unsearched = c->search(text, out);
  EXPECT_LE(unsearched, static_cast<std::size_t>(kelp_engine::kRuleLimitHits));
  std::vector<std::string> found;
  for (const Candidate& x : out) found.push_back(text.substr(x.start, x.end - x.start));
  EXPECT_EQ(found, (std::vector<std::string>{"TOK-1111", "TOK-2222", "TOK-3333"}));

  auto backref = kelp_engine::Custom::make({"backref", "X", "(a+)+\\1$|TOK-[0-9]{4}"});
  ASSERT_TRUE(backref);
  const std::string long_text = std::string(5000, 'a') + "! TOK-2222";
  out.clear();
  EXPECT_GT(backref->search(long_text, out), long_text.size() - 100);
}

TEST(Custom, APatternFailingEverywhereIsBoundedAndCountsTheRest) {
  auto c = kelp_engine::Custom::make({"slow", "X", "(a+)+$"});
  ASSERT_TRUE(c);
  const std::string text = std::string(5000, 'a') + "!";
  std::vector<Candidate> out;
  kelp_testing::CaptureLog log;
  const auto start = std::chrono::steady_clock::now();
  // nested repeats over a long run outgrow even that matcher's room: the rest is counted
  EXPECT_EQ(c->search(text, out), text.size());
  // a handful of exhausted budgets, not one per position (each takes milliseconds)
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(log.text().find("aaa"), std::string::npos);  // never the text
}

}  // namespace
