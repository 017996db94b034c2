#include "engine/allowlist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

using kelp_engine::Allowlist;
using kelp_engine::Candidate;

TEST(Allowlist, Decides) {
  struct Case {
    std::vector<std::string> entries;
    std::string value;
    bool allowed;
  };
  const Case cases[] = {
      {{"example.com"}, "example.com", true},
      {{"example.com"}, "bob@example.com", true},
      {{"example.com"}, "bob@mail.example.com", true},
      {{"example.com"}, "https://user:pw@www.example.com:8443/path?q=1", true},
      {{"example.com"}, "https://badexample.com/", false},
      {{"example.com"}, "bob@badexample.com", false},
      {{"example.com"}, "example.com.evil.net", false},
      {{"example.com"}, "https://example.com.evil.net/", false},
      {{"example.com"}, "https://evil.net/?u=example.com", false},
      {{"@example.com"}, "bob@example.com", true},
      {{"@example.com"}, "http://example.com", true},
      {{"@example.com"}, "example.com", false},
      {{"  Acme Corp  "}, "aCME cORP", true},
      {{"Acme Corp"}, " Acme Corp", false},
      {{"bob@example.org"}, "BOB@example.org", true},
      {{"bob@example.org"}, "alice@example.org", false},
      {{"ß"}, "SS", false},
      // Lower case may be longer than the value: a capital I with a dot is an i and a dot above.
      {{"i\u0307"}, "\u0130", true},
      {{"ab"}, "AB", true},
      {{"ab"}, "ABC", false},
      {{"", "   "}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Allowlist(c.entries).allows(c.value), c.allowed);
  }
}

Candidate cand(std::size_t s, std::size_t e, std::uint8_t prio, const kelp_engine::EntityKind& k) {
  return Candidate{kelp_engine::Source::builtin(), k, s, e, prio};
}

TEST(ResolveAllowed, AnAllowedWinnerDoesNotHideWhatIsInsideIt) {
  const std::string token = "ghp_" + std::string(36, 'A');
  const std::string text = "see https://example.com/?token=" + token + " now";
  const std::size_t url_s = 4, url_e = text.find(" now");
  const std::size_t tok_s = text.find("ghp_");
  std::vector<Candidate> cs = {
      cand(url_s, url_e, 15, kelp_engine::kinds::url()),
      cand(tok_s, tok_s + token.size(), 10, kelp_engine::kinds::secret()),
      cand(url_s + 8, url_s + 19, 16, kelp_engine::kinds::ip()),  // "example.com" inside: allowed itself
  };
  // Plain resolution keeps only the URL; the allowlist would then let the token out.
  ASSERT_EQ(kelp_engine::resolve(cs).size(), 1u);

  auto kept = kelp_engine::resolve_allowed(text, cs, Allowlist({"example.com"}));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].kind, kelp_engine::kinds::secret());
  EXPECT_EQ(text.substr(kept[0].start, kept[0].end - kept[0].start), token);

  // Without an allowlist entry the URL wins as before.
  auto plain = kelp_engine::resolve_allowed(text, cs, Allowlist(std::vector<std::string>{}));
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].kind, kelp_engine::kinds::url());
}

TEST(ResolveAllowed, WhatAnAllowedWinnerDisplacedComesBack) {
  const std::string text = "xx http://ok.example.com/abc tail";
  const std::size_t s = 3, e = text.find(" tail"), abc = text.find("abc");
  const auto& k = kelp_engine::kinds::url();
  std::vector<Candidate> cs = {
      cand(s, e, 15, k),              // the allowed one
      cand(abc, text.size(), 0, k),   // straddles its end: comes back
      cand(abc, abc + 3, 0, k),       // inside, but loses to the one above
      cand(0, 4, 0, k),               // straddles its start: comes back
  };
  auto kept = kelp_engine::resolve_allowed(text, cs, Allowlist({"example.com"}));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].start, 0u);
  EXPECT_EQ(kept[0].end, 4u);
  EXPECT_EQ(kept[1].start, abc);
  EXPECT_EQ(kept[1].end, text.size());
}

TEST(ResolveAllowed, OnlyAKeptFindingDisplacesAnother) {
  // On random candidates over a text whose allowed values are the spans reading "ab" or "bab": the kept
  // spans are disjoint and none is allowed, and every candidate left out is allowed or overlaps a
  // kept one that outranks it. With nothing allowed it is plain resolution.
  std::mt19937 rng(11);
  const Allowlist allow({"ab", "bab"});
  const auto outranks = [](const Candidate& x, const Candidate& y) {
    const std::size_t lx = x.end - x.start, ly = y.end - y.start;
    if (lx != ly) return lx > ly;
    if (x.priority != y.priority) return x.priority < y.priority;
    return x.start <= y.start;
  };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::string text;
    for (int i = 0; i < 30; ++i) text.push_back("ab"[rng() % 2]);
    std::vector<Candidate> cs;
    for (int i = 0; i < 12; ++i) {
      const std::size_t s = rng() % 30, e = s + 1 + rng() % (30 - s);
      cs.push_back(cand(s, e, static_cast<std::uint8_t>(rng() % 3), kelp_engine::kinds::url()));
    }
    const auto kept = kelp_engine::resolve_allowed(text, cs, allow);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_FALSE(allow.allows(std::string_view(text).substr(kept[i].start, kept[i].end - kept[i].start)));
      if (i > 0) {
        EXPECT_LE(kept[i - 1].end, kept[i].start);
      }
    }
    for (const Candidate& c : cs) {
      if (allow.allows(std::string_view(text).substr(c.start, c.end - c.start))) continue;
      EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [&](const Candidate& k) {
        return k.start < c.end && c.start < k.end && outranks(k, c);
      })) << c.start << "-" << c.end;
    }
    const auto plain = kelp_engine::resolve_allowed(text, cs, Allowlist(std::vector<std::string>{}));
    const auto want = kelp_engine::resolve(cs);
    ASSERT_EQ(plain.size(), want.size());
    for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(plain[i].start, want[i].start);
  }
}

}  // namespace

namespace {

// One finding or none is kept without the general resolution, as that resolution keeps it: empty
// and backwards ones dropped, allowed ones dropped, the rest kept.
TEST(ResolveAllowed, OneFindingIsKeptAsResolutionKeepsIt) {
  const std::string text = "mail bob@example.com or x";
  const auto& k = kelp_engine::kinds::email();
  const std::vector<std::vector<Candidate>> cases = {
      {}, {cand(5, 20, 0, k)}, {cand(5, 5, 0, k)}, {cand(7, 5, 0, k)}, {cand(0, 4, 3, k)}, {cand(24, 25, 0, k)},
  };
  const Allowlist none(std::vector<std::string>{}), some({"example.com"});
  for (const Allowlist* allow : {&none, &some}) {
    for (const std::vector<Candidate>& cs : cases) {
      SCOPED_TRACE(cs.empty() ? std::string("none") : std::to_string(cs[0].start) + "-" + std::to_string(cs[0].end));
      std::vector<Candidate> left;
      for (const Candidate& c : cs) {
        if (!(c.start < c.end && allow->allows(std::string_view(text).substr(c.start, c.end - c.start)))) {
          left.push_back(c);
        }
      }
      const auto want = kelp_engine::resolve(left);
      const auto kept = kelp_engine::resolve_allowed(text, cs, *allow);
      ASSERT_EQ(kept.size(), want.size());
      for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i].start, want[i].start);
        EXPECT_EQ(kept[i].end, want[i].end);
        EXPECT_EQ(kept[i].priority, want[i].priority);
      }
    }
  }
}

}  // namespace
