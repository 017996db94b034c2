#include "engine/detectors/phone.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "engine/detectors/detector_testing.h"

namespace kelp_engine::detect::phone {
namespace {

using testing::expected;
using testing::found;

std::unique_ptr<Phone> make(const std::vector<std::string>& regions) { return std::move(*Phone::make(regions)); }

TEST(Phone, Regions) {
  EXPECT_EQ(make({"us", "Gb", "DE"})->regions(), (std::vector<std::string>{"US", "GB", "DE"}));
  for (const std::string bad : {"UK", "usa", "", "ZZ"}) {
    SCOPED_TRACE(bad);
    const auto r = Phone::make({"US", bad, "??"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), bad);
  }
}

TEST(Phone, FindsNumbers) {
  struct Case {
    const char* name;
    std::vector<std::string> regions;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"us with parentheses", {"US"}, "Call (650) 253-0000 today", {"(650) 253-0000"}},
      {"us with dashes", {"US"}, "Call 650-253-0000.", {"650-253-0000"}},
      {"us with dots", {"US"}, "650.253.0000", {"650.253.0000"}},
      {"us with country code", {"US"}, "1 650 253 0000", {"1 650 253 0000"}},
      {"international, no region needed", {}, "ring +44 20 7946 0958 now", {"+44 20 7946 0958"}},
      {"international with 00", {}, "ring 0044 20 7946 0958 now", {"0044 20 7946 0958"}},
      {"grouped with no-break spaces", {}, "t\u00e9l +44\u00a020\u00a07946\u00a00958.", {"+44\u00a020\u00a07946\u00a00958"}},
      {"grouped with narrow no-break spaces", {"GB"}, "020\u202f7946\u202f0958", {"020\u202f7946\u202f0958"}},
      {"international german", {"US"}, "+49 30 901820", {"+49 30 901820"}},
      {"british trunk prefix", {"GB"}, "tel 020 7946 0958", {"020 7946 0958"}},
      {"british number without the region", {"US"}, "tel 020 7946 0958", {}},
      {"unpaired opening parenthesis", {"US"}, "(650 253 0000", {"650 253 0000"}},
      {"end of a sentence", {"US"}, "It is 650-253-0000.", {"650-253-0000"}},
      {"iso date", {"US"}, "2024-01-15", {}},
      {"year-last date", {"US"}, "15/01/2024", {}},
      {"date and time", {"US"}, "2024-01-15 10:30", {}},
      {"decimal", {"US"}, "3.14159265", {}},
      {"bare digits need a trunk prefix", {"US"}, "5551234567 and 6502530000", {}},
      {"one-character piece", {"US"}, "1.234.567.890", {}},
      {"letter before", {"US"}, "x650-253-0000", {}},
      {"letter after", {"US"}, "650-253-0000y", {}},
      {"dot and digit after", {"US"}, "650-253-0000.5", {}},
      {"thirty digits", {"US"}, "123456789012345678901234567890", {}},
      {"too few digits", {"US"}, "253-0000", {}},
      {"version number", {"US"}, "release 10.2.3.4567", {}},
      {"two numbers", {"US"}, "650-253-0000 or (212) 736-5000", {"650-253-0000", "(212) 736-5000"}},
      {"arabic-indic digits", {"US"}, "\u0666\u0665\u0660-\u0662\u0665\u0663-\u0660\u0660\u0660\u0660", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found(*make(c.regions), c.text), expected("PHONE", c.text, c.want));
  }
}

TEST(Phone, CachesVerdicts) {
  const auto p = make({"US"});
  const std::string text = "call 650-253-0000 or 650-253-0000";
  EXPECT_EQ(found(*p, text).size(), 2u);
  EXPECT_EQ(p->checks(), 1u);  // the second was answered from the cache
  found(*p, text);
  EXPECT_EQ(p->checks(), 1u);

  char buf[32];
  for (std::size_t i = 1; i < Phone::kCacheLimit; ++i) {
    std::snprintf(buf, sizeof buf, "+1 650 253 %04zu", i);
    found(*p, buf);
  }
  EXPECT_EQ(p->cache_size(), Phone::kCacheLimit);
  found(*p, "+1 650 254 0000");  // a new text empties the full cache first
  EXPECT_EQ(p->cache_size(), 1u);
  EXPECT_EQ(p->checks(), Phone::kCacheLimit + 1);
}

}  // namespace
}  // namespace kelp_engine::detect::phone
