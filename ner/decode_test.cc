#include "ner/decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ner/split.h"

namespace kelp_ner::model {
namespace {

using kelp_engine::Entity;

TEST(ParseLabel, PrefixesAndKinds) {
  struct Case {
    const char* label;
    const char* kind;  // "" for none
    bool begins;
  } cases[] = {
      {"B-PER", "PERSON", true},       {"I-PER", "PERSON", false},     {"I-ORG", "ORG", false},
      {"S_GPE", "LOCATION", true},     {"U-LOC", "LOCATION", true},    {"S-ORGANISATION", "ORG", true},
      {"E-LOC", "LOCATION", false},    {"b-per", "PERSON", false},     {"B-person", "PERSON", true},
      {"PERSON", "PERSON", false},     {"LOCATION", "LOCATION", false}, {"B-ORGANIZATION", "ORG", true},
      {"B-MISC", "", true},            {"O", "", false},               {"DATE", "", false},
      {"B-", "", true},                {"-PER", "", false},            {"", "", false},
      {"BB-PER", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Label l = parse_label(c.label);
    EXPECT_EQ(l.kind ? l.kind->str() : "", c.kind);
    EXPECT_EQ(l.begins, c.begins);
  }
}

// A chunk of whole words, one token each unless a word is written "A|B|C" (pieces of one word),
// between the two special tokens; scores: the chosen class of each word's first token gets 8.
struct Built {
  Chunk chunk;
  std::vector<float> scores;
  std::string text;
};

Built build(const std::vector<std::string>& words, const std::vector<std::vector<std::size_t>>& classes,
            std::size_t n_labels) {
  Built b;
  Encoding& e = b.chunk.encoding;
  auto push = [&](std::size_t start, std::size_t end, int word, bool special, std::size_t cls) {
    e.ids.push_back(0);
    e.starts.push_back(start);
    e.ends.push_back(end);
    e.words.push_back(word);
    e.special.push_back(special ? 1 : 0);
    for (std::size_t j = 0; j < n_labels; ++j) b.scores.push_back(j == cls ? 8.0f : 0.0f);
  };
  push(0, 0, -1, true, 0);
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (!b.text.empty()) b.text += ' ';
    std::size_t piece = 0;
    for (std::size_t from = 0; from <= words[w].size();) {
      std::size_t bar = words[w].find('|', from);
      if (bar == std::string::npos) bar = words[w].size();
      std::size_t start = b.text.size();
      b.text += words[w].substr(from, bar - from);
      push(start, b.text.size(), static_cast<int>(w), false, classes[w][piece++]);
      from = bar + 1;
    }
  }
  push(0, 0, -1, true, 0);
  return b;
}

std::vector<Label> labels(std::initializer_list<const char*> texts) {
  std::vector<Label> out;
  for (const char* t : texts) out.push_back(parse_label(t));
  return out;
}

// "KIND text" per entity
std::vector<std::string> show(const std::vector<Entity>& es, const std::string& text) {
  std::vector<std::string> out;
  for (const Entity& e : es) out.push_back(*e.label + " " + text.substr(e.start, e.end - e.start));
  return out;
}

TEST(Decode, WordsJoinIntoEntitiesByKindAndBeginning) {
  const auto ls = labels({"O", "B-PER", "I-PER", "B-ORG", "I-ORG", "B-LOC"});
  const float p = 1.0f / (1.0f + 5.0f * std::exp(-8.0f));
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::vector<std::vector<std::size_t>> classes;
    std::vector<std::string> want;
  } cases[] = {
      {"B I I is one person over three words", {"Anna", "Maria", "Weber", "said"}, {{1}, {2}, {2}, {0}},
       {"PERSON Anna Maria Weber"}},
      {"B B is two", {"Anna", "Maria"}, {{1}, {1}}, {"PERSON Anna", "PERSON Maria"}},
      {"I-ORG after B-PER closes the person and opens an organisation", {"Anna", "Acme"}, {{1}, {4}},
       {"PERSON Anna", "ORG Acme"}},
      {"a word without kind ends the entity", {"Anna", "and", "Maria"}, {{1}, {0}, {2}},
       {"PERSON Anna", "PERSON Maria"}},
      {"later pieces of a word follow its first", {"Jo|han|nes|burg", "x"}, {{5, 0, 0, 0}, {0}},
       {"LOCATION Johannesburg"}},
      {"a word whose first piece has no kind stays out", {"Jo|han"}, {{0, 1}}, {}},
      {"an entity may end the chunk", {"in", "Paris"}, {{0}, {5}}, {"LOCATION Paris"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Built b = build(c.words, c.classes, ls.size());
    auto got = decode(b.chunk, b.scores, b.chunk.encoding.size(), ls);
    EXPECT_EQ(show(got, b.text), c.want);
    for (const Entity& e : got) EXPECT_NEAR(e.score, p, 1e-6);
  }
}

TEST(Decode, ScoreIsTheMeanOfTheWordsSoftmaxProbabilities) {
  // [1, 1, 0]: the first of the equal largest wins, with p = 1 / (1 + 1 + e^-1)
  const auto ls = labels({"B-PER", "I-PER", "O"});
  Chunk one;
  one.encoding = Encoding{{7}, {0}, {3}, {0}, {0}};
  std::vector<float> tie{1, 1, 0};
  auto alone = decode(one, tie, 1, ls);
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(*alone[0].label, "PERSON");  // class 0 of the two equal largest
  EXPECT_NEAR(alone[0].score, 0.4223f, 1e-4);

  Chunk c;
  c.encoding = Encoding{{7, 8}, {0, 4}, {3, 9}, {0, 1}, {0, 0}};
  std::vector<float> scores{1, 1, 0, 0, 4, 0};
  auto got = decode(c, scores, 2, ls);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0].label, "PERSON");
  EXPECT_EQ(got[0].start, 0u);
  EXPECT_EQ(got[0].end, 9u);
  const float p0 = 1.0f / (2.0f + std::exp(-1.0f));
  const float p1 = 1.0f / (1.0f + 2.0f * std::exp(-4.0f));
  EXPECT_NEAR(p0, 0.4223f, 1e-4);
  EXPECT_NEAR(got[0].score, (p0 + p1) / 2, 1e-6);
}

TEST(Decode, TokensWithoutScoresOrLabelsAreSkipped) {
  const auto ls = labels({"O", "B-PER"});
  Built b = build({"Anna", "Bob"}, {{1}, {1}}, ls.size());
  // only the special token and Anna have a row of scores
  auto got = decode(b.chunk, b.scores, 2, ls);
  EXPECT_EQ(show(got, b.text), std::vector<std::string>{"PERSON Anna"});
  EXPECT_TRUE(decode(b.chunk, {}, b.chunk.encoding.size(), {}).empty());
}

TEST(PlausibleName, TrimsTrailingLowerCaseWordsAndDropsIdentifiersAndAcronyms) {
  struct Case {
    std::string text;
    const char* want;  // nullptr: dropped
  } cases[] = {
      {"Angela Merkel said", "Angela Merkel"},
      {"Berlin ist", "Berlin"},
      {"New York", "New York"},
      {"Jean de la Fontaine", "Jean de la Fontaine"},
      {"Ann  \t", "Ann"},
      {"Ann \u00e9t\u00e9", "Ann"},
      {"NASA", nullptr},
      {"IBM", nullptr},
      {"R2D2", nullptr},
      {"A", "A"},
      {"iPhone", nullptr},
      {"getValue", nullptr},
      {"McDonald", nullptr},
      {"O'Brien", "O'Brien"},
      {"Müller", "Müller"},
      {"ÖZTÜRK", nullptr},
      {"paris", "paris"},
      {"NASA headquarters", nullptr},
      {" \u00a0 ", nullptr},
      {"", nullptr},
  };
  auto label = std::make_shared<const std::string>("PERSON");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // the entity sits in a piece starting at byte 4 of a larger text
    const std::string whole = "xyz " + c.text + " tail";
    auto got = plausible_name(Entity{label, 0, c.text.size(), 0.75f}, whole, 4);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << whole.substr(got->start, got->end - got->start);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(whole.substr(got->start, got->end - got->start), c.want);
    EXPECT_EQ(got->start, 4u);
    EXPECT_EQ(got->score, 0.75f);
  }
  EXPECT_FALSE(plausible_name(Entity{label, 0, 50, 1.0f}, "short", 0));
}

TEST(SplitPoint, CutsAfterASentenceInTheSecondHalfElseAfterWhiteSpace) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::size_t want;
  } cases[] = {
      {"sentence end in the second half", "aaaa bbbb. cccc dddd", 18, 11},
      {"the last sentence end wins", "aa. bb! cc? dd eeee", 15, 12},
      {"sentence end in the first half does not count", "aa. bbbbbbb cccc", 14, 12},
      {"a tab after a colon", "aaaaa:\tbbbbbbb", 12, 7},
      {"ideographic full stop", "aaaa\u3002 bbbbbbbb", 14, 8},
      {"no sentence end: after the last white space", "aaaa bbbb cccc", 12, 10},
      {"after a whole multi-byte white space", "aaaa\u00a0bbbbbbb", 10, 6},
      {"ideographic space", "aaaa\u3000bbbbbbb", 10, 7},
      {"no white space: the last boundary", "aaaa\u00e9\u00e9\u00e9", 6, 6},
      {"no white space, inside a character", "aaaaa\u00e9\u00e9", 6, 5},
      {"white space only at the start", " aaaaaaaaa", 6, 6},
      {"a limit before the first character's end", "\u00e9aa", 1, 2},
      {"empty", "", 10, 0},
      {"limit past the end", "abc def", 100, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_point(c.text, c.limit), c.want);
  }
}

}  // namespace
}  // namespace kelp_ner::model
