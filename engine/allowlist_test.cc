#include "engine/allowlist.h"

#include <gtest/gtest.h>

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

TEST(ResolveAllowed, OnlyCandidatesWhollyInsideComeBack) {
  const std::string text = "xx http://ok.example.com/abc tail";
  const std::size_t s = 3, e = text.find(" tail"), abc = text.find("abc");
  const auto& k = kelp_engine::kinds::url();
  std::vector<Candidate> cs = {
      cand(s, e, 15, k),              // the allowed one
      cand(abc, text.size(), 0, k),   // straddles its end: lost to it, not brought back
      cand(abc, abc + 3, 0, k),       // inside: comes back
      cand(abc, abc + 2, 0, k),       // inside, but loses to the one above
  };
  auto kept = kelp_engine::resolve_allowed(text, cs, Allowlist({"example.com"}));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].start, abc);
  EXPECT_EQ(kept[0].end, abc + 3);
}

TEST(ResolveAllowed, MatchesResolvingAgainInsideEachAllowedSpan) {
  // Reference: the recursive definition, on random candidates over a text whose allowed values
  // are the spans whose text begins with "a".
  std::mt19937 rng(11);
  const Allowlist allow({"a"});
  for (int round = 0; round < 300; ++round) {
    std::string text;
    for (int i = 0; i < 30; ++i) text.push_back("ab"[rng() % 2]);
    std::vector<Candidate> cs;
    for (int i = 0; i < 12; ++i) {
      const std::size_t s = rng() % 30, e = s + rng() % (31 - s);
      cs.push_back(cand(s, e, static_cast<std::uint8_t>(rng() % 3), kelp_engine::kinds::url()));
    }
    // Recursive reference: only single-letter spans "a" are allowed.
    std::function<std::vector<Candidate>(std::vector<Candidate>)> ref = [&](std::vector<Candidate> in) {
      std::vector<Candidate> out;
      for (const Candidate& c : kelp_engine::resolve(in)) {
        if (!allow.allows(std::string_view(text).substr(c.start, c.end - c.start))) {
          out.push_back(c);
          continue;
        }
        std::vector<Candidate> inner;
        bool skipped_self = false;
        for (const Candidate& x : in) {
          const bool same = x.start == c.start && x.end == c.end && x.priority == c.priority;
          if (same && !skipped_self) {
            skipped_self = true;
            continue;
          }
          if (x.start >= c.start && x.end <= c.end) inner.push_back(x);
        }
        for (const Candidate& x : ref(inner)) out.push_back(x);
      }
      std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.start < b.start; });
      return out;
    };
    const auto want = ref(cs);
    const auto got = kelp_engine::resolve_allowed(text, cs, allow);
    ASSERT_EQ(got.size(), want.size()) << "round " << round;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start, want[i].start);
      EXPECT_EQ(got[i].end, want[i].end);
    }
  }
}

}  // namespace
