#include "engine/detect.h"

#include <gtest/gtest.h>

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
