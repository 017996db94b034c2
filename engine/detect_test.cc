#include "engine/detect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "text/regex.h"
#include "text/unicode.h"

using kelp_engine::Candidate;
using kelp_engine::resolve;
using kelp_engine::Source;
using kelp_engine::word_bounded;

namespace {
Candidate c(std::size_t s, std::size_t e, std::uint8_t p, const kelp_engine::EntityKind& k = kelp_engine::kinds::email()) {
  return Candidate{Source::builtin(), k, s, e, p};
}
std::vector<std::pair<std::size_t, std::size_t>> spans(const std::vector<Candidate>& cs) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const auto& x : cs) out.emplace_back(x.start, x.end);
  return out;
}
using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
}  // namespace

TEST(Resolve, Table) {
  struct Case {
    const char* name;
    std::vector<Candidate> in;
    Spans want;
  };
  const Case cases[] = {
      {"longer wins", {c(0, 10, 14), c(2, 6, 17)}, {{0, 10}}},
      {"equal length: lower priority number wins", {c(0, 5, 17), c(3, 8, 0)}, {{3, 8}}},
      {"touching spans both survive", {c(0, 5, 0), c(5, 9, 0)}, {{0, 5}, {5, 9}}},
      {"empty candidates never survive", {c(3, 3, 0)}, {}},
      {"equal length and priority: leftmost", {c(4, 8, 5), c(2, 6, 5)}, {{2, 6}}},
      {"sorted by start", {c(10, 12, 0), c(0, 2, 0), c(5, 7, 0)}, {{0, 2}, {5, 7}, {10, 12}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(spans(resolve(k.in)), k.want);
  }
}

TEST(Resolve, EqualCandidatesKeepFirstAppended) {
  auto a = kelp_engine::EntityKind::make("AAA").value();
  auto b = kelp_engine::EntityKind::make("BBB").value();
  auto out = resolve({c(0, 5, 0, a), c(0, 5, 0, b)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind, a);
}

TEST(Resolve, MatchesRankingEveryCandidateInTurn) {
  // Random candidates, sparse and dense, against the rule applied one candidate at a time: by
  // length, priority, start and order appended, each kept unless it overlaps one kept before.
  std::mt19937 rng(3);
  for (int round = 0; round < 3000; ++round) {
    const std::size_t width = round % 2 ? 200 : 30;
    std::vector<Candidate> in;
    for (std::size_t n = rng() % 8; n > 0; --n) {
      const std::size_t s = rng() % width, len = rng() % 6;
      in.push_back(c(s, s + len, static_cast<std::uint8_t>(rng() % 3)));
    }
    std::vector<std::size_t> order(in.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const Candidate &x = in[a], &y = in[b];
      if (x.end - x.start != y.end - y.start) return x.end - x.start > y.end - y.start;
      if (x.priority != y.priority) return x.priority < y.priority;
      return x.start < y.start;
    });
    Spans want;
    for (const std::size_t i : order) {
      const Candidate& x = in[i];
      const bool free = x.start < x.end && std::none_of(want.begin(), want.end(), [&](const auto& k) {
                          return k.first < x.end && x.start < k.second;
                        });
      if (free) want.emplace_back(x.start, x.end);
    }
    std::sort(want.begin(), want.end());
    SCOPED_TRACE(round);
    EXPECT_EQ(spans(resolve(in)), want);
  }
}

TEST(Resolve, ManyCandidatesStayFast) {
  std::vector<Candidate> in;
  for (std::size_t i = 0; i < 200000; ++i) in.push_back(c(i * 3, i * 3 + 2 + (i % 3 == 0), 14));
  auto out = resolve(std::move(in));
  EXPECT_GT(out.size(), 100000u);
}

TEST(WordBounded, Table) {
  struct Case {
    std::string text;
    std::size_t s, e;
    bool want;
  };
  const Case cases[] = {
      {"x_ab", 2, 4, false}, {"-ab-", 1, 3, true}, {"\xC3\xA9" "ab", 2, 4, false},
      {"ab", 0, 2, true},    {"ab1", 0, 2, false}, {"a b", 2, 3, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(word_bounded(k.text, k.s, k.e), k.want);
  }
}

TEST(Emphasis, PairedUnderscoreRunsOnOneLineAreReadAsSpaces) {
  struct Case {
    std::string text;
    std::string read;  // the text with the runs to blank shown as spaces
  };
  const Case cases[] = {
      {"mail _ann@example.com_ now", "mail  ann@example.com  now"},
      {"__+1 415 555 2671__.", "  +1 415 555 2671  ."},
      {"(_x_) and _y_", "( x ) and  y "},
      {"snake_case_name", "snake_case_name"},      // inside words: no emphasis
      {"4111111111111111_", "4111111111111111_"},  // a run alone
      {"_2001:db8::1", "_2001:db8::1"},
      {"_a\nb_", "_a\nb_"},                        // not across lines
      {"_ a_", "_ a_"},                             // an opening run before white space
      {"__a_", "__a_"},                             // runs of different lengths
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string read = c.text;
    for (const auto& [from, to] : kelp_engine::emphasis_runs(c.text)) read.replace(from, to - from, to - from, ' ');
    EXPECT_EQ(read, c.read);
  }
}

TEST(WordChar, ScriptsWithoutSpacesAreNotWordCharacters) {
  // Han, Hiragana, Katakana (and its prolonged sound mark), Hangul, Thai: boundaries.
  for (char32_t c : {U'\u8bf7', U'\u3042', U'\u30ab', U'\u30fc', U'\uac00', U'\u0e01'}) EXPECT_FALSE(kelp_engine::word_char(c)) << static_cast<std::uint32_t>(c);
  // Letters and digits of other scripts, and "_": word characters. Marks and punctuation: not.
  for (char32_t c : {U'a', U'Z', U'7', U'_', U'\u00e9', U'\u0416', U'\u0663', U'\u0905'}) EXPECT_TRUE(kelp_engine::word_char(c)) << static_cast<std::uint32_t>(c);
  for (char32_t c : {U'\u093e', U'*', U'-', U'\u3002'}) EXPECT_FALSE(kelp_engine::word_char(c)) << static_cast<std::uint32_t>(c);
}

// The patterns' "\\b" and word_char must never disagree: a boundary the pattern sees where the
// scanning shortcuts see none (or the other way round) loses a value beside that character.
TEST(WordBoundaries, PatternsAgreeWithWordCharAtEveryCharacter) {
  using kelp_text::Regex;
  using kelp_text::RegexMatch;
  for (const bool caseless : {false, true}) {  // caseless, ASCII ranges take in KELVIN SIGN and LONG S
    SCOPED_TRACE(caseless ? "caseless" : "cased");
    kelp_text::RegexOptions o;
    o.caseless = caseless;
    const Regex re = *Regex::compile(kelp_engine::with_word_boundaries("\\b"), o);
    // Characters newer than the regular-expression library's Unicode tables are left out: it
    // cannot know them, whatever the pattern says.
    const Regex unassigned = *Regex::compile("\\p{Cn}", {});
    RegexMatch m;
    std::string text;
    int wrong = 0;
    for (char32_t c = 0; c <= 0x10FFFF && wrong < 20; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      text.clear();
      kelp_text::unicode::append_utf8(text, c);
      if (unassigned.find(text, 0, m, /*anchored=*/true) == Regex::Find::match) continue;
      const bool word = kelp_engine::word_char(c);
      // Before the character (the start is no word character) and after it (nor is the end).
      const bool before = re.find(text, 0, m, /*anchored=*/true) == Regex::Find::match;
      const bool after = re.find(text, text.size(), m, /*anchored=*/true) == Regex::Find::match;
      if (before != word || after != word) {
        ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c) << " word_char " << word << " pattern "
                      << before << after;
        ++wrong;
      }
    }
  }
}

TEST(WordBoundaries, BetweenTwoCharacters) {
  struct Case {
    const char* text;
    std::size_t at;
    bool boundary;
  };
  const Case cases[] = {
      {"ab", 1, false},          {"a b", 1, true},           {"a_", 1, false},
      {"_-", 1, true},           {"a\u8bf7", 1, true},       {"\u8bf7\u8bf7", 3, false},  // neither is W
      {"\u30fca", 3, true},      {"\u0e01\u0e01", 3, false}, {"\u00e9a", 2, false},
      {"a\u212a", 1, false},     {"\u017fs", 2, false},      {"a\u093e", 1, true},  // a mark is no W
      {"1\u0663", 1, false},     {"x\\b", 2, true},          {"\u0416-", 2, true},
  };
  for (const bool caseless : {false, true}) {
    kelp_text::RegexOptions o;
    o.caseless = caseless;
    const kelp_text::Regex re = *kelp_text::Regex::compile(kelp_engine::with_word_boundaries("\\b"), o);
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.text) + (caseless ? " caseless" : ""));
      kelp_text::RegexMatch m;
      EXPECT_EQ(re.find(k.text, k.at, m, /*anchored=*/true) == kelp_text::Regex::Find::match, k.boundary);
    }
  }
}

TEST(WordBoundaries, OnlyTheBoundaryEscapeIsRewritten) {
  // An escaped backslash before "b" is a backslash and a letter; other escapes stay as written;
  // the pattern's own groups keep their numbers.
  const kelp_text::Regex re = *kelp_text::Regex::compile(kelp_engine::with_word_boundaries(R"(\\b(\d)\b)"), {});
  kelp_text::RegexMatch m;
  ASSERT_EQ(re.find("x \\b7 y", 0, m), kelp_text::Regex::Find::match);
  EXPECT_EQ(m.start(), 2u);
  EXPECT_EQ(m.start(1), 4u);
  EXPECT_EQ(re.find("\\b77", 0, m), kelp_text::Regex::Find::none);
  EXPECT_EQ(kelp_engine::with_word_boundaries(R"(\d\.)"), R"(\d\.)");
}
