#include "proxy/core/activity_filter.h"

#include <gtest/gtest.h>

namespace kelp_proxy {
namespace {

TEST(ActivityFilter, LimitDefaultsTo200AndIsCappedAt10000) {
  ActivityFilter f;
  EXPECT_EQ(f.effective_limit(), 200u);
  f.limit = 0;
  EXPECT_EQ(f.effective_limit(), 0u);
  f.limit = 10'000;
  EXPECT_EQ(f.effective_limit(), 10'000u);
  f.limit = 50'000;
  EXPECT_EQ(f.effective_limit(), 10'000u);
}

TEST(ActivityFilter, ReadFromJson) {
  struct Case {
    const char* json;
    ActivityFilter want;
  };
  const Case cases[] = {
      {"{}", {}},
      {R"({"provider":"openai","outcome":"blocked","since_ms":-5,"limit":50,"offset":7})",
       {"openai", Outcome::blocked, -5, 50, 7}},
      {R"({"provider":null,"outcome":null,"since_ms":null,"limit":null,"offset":null})", {}},
      {R"({"limit":4294967295,"extra":[1,{"x":2}]})", {std::nullopt, std::nullopt, std::nullopt, 4294967295u, std::nullopt}},
      {R"(["anthropic","rate_limited",9223372036854775807,1,2])",
       {"anthropic", Outcome::rate_limited, INT64_MAX, 1, 2}},
  };
  for (const Case& c : cases) {
    auto f = filter_from_json_text(c.json);
    ASSERT_TRUE(f) << c.json << ": " << f.error();
    EXPECT_EQ(*f, c.want) << c.json;
  }
}

TEST(ActivityFilter, RefusedJson) {
  struct Case {
    const char* json;
    const char* message;  // the start of the refusal
  };
  const Case cases[] = {
      {R"({"provider":"a","provider":"b"})", "duplicate field `provider`"},
      {R"({"limit":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"limit":5000000000})", "invalid value: integer `5000000000`, expected u32"},
      {R"({"offset":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"since_ms":"5"})", "invalid type: string \"5\", expected i64"},
      {R"({"since_ms":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"outcome":"Sent"})", "unknown variant `Sent`, expected one of"},
      {R"({"provider":5})", "invalid type: integer `5`, expected a string"},
      {R"(["a","sent",0,1,2,3])", "invalid length 6, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct ActivityFilter"},
      {R"({"limit":)", ""},
  };
  for (const Case& c : cases) {
    auto f = filter_from_json_text(c.json);
    ASSERT_FALSE(f) << c.json;
    EXPECT_EQ(f.error().rfind(c.message, 0), 0u) << c.json << " gave " << f.error();
  }
}

TEST(ActivityFilter, ReadFromQueryString) {
  struct Case {
    const char* query;
    ActivityFilter want;
  };
  const Case cases[] = {
      {"", {}},
      {"provider=claude.ai&outcome=error&since_ms=-3&limit=10&offset=20", {"claude.ai", Outcome::error, -3, 10, 20}},
      {"limit=%2B7&since_ms=-0", {std::nullopt, std::nullopt, 0, 7u, std::nullopt}},
      {"foo=1&&provider=a+b%2Cc&bar", {"a b,c", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"provider=", {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"provider=%zz%4", {"%zz%4", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    auto f = filter_from_query(c.query);
    ASSERT_TRUE(f) << c.query << ": " << f.error();
    EXPECT_EQ(*f, c.want) << c.query;
  }
  const std::pair<const char*, const char*> refused[] = {
      {"limit=1&limit=2", "duplicate field `limit`"},
      {"limit=-1", "limit: invalid digit found in string"},
      {"limit=abc", "limit: invalid digit found in string"},
      {"limit=%2B", "limit: invalid digit found in string"},
      {"limit=+7", "limit: invalid digit found in string"},  // a plus is a space in a query
      {"limit=5000000000", "limit: number too large to fit in target type"},
      {"offset=", "offset: cannot parse integer from empty string"},
      {"since_ms=1e3", "since_ms: invalid digit found in string"},
      {"since_ms=-9223372036854775809", "since_ms: number too small to fit in target type"},
      {"outcome=blocked&outcome=blocked", "duplicate field `outcome`"},
      {"outcome=nope", "outcome: unknown variant `nope`, expected one of `sent`"},
      {"outcome=ok", "outcome: unknown variant `ok`, expected one of `sent`, `warned`, `blocked`, `audited`, `passed`, `error`, `rate_limited`"},
      // the client's value is quoted bounded and escaped: no forged log line, no flood
      {"outcome=a%0Ab", "outcome: unknown variant `a\\nb`, expected"},
      {"limit=%1B[31m", "limit: invalid digit found in string"},
  };
  for (const auto& [query, message] : refused) {
    auto f = filter_from_query(query);
    ASSERT_FALSE(f) << query;
    EXPECT_EQ(f.error().rfind(message, 0), 0u) << query << " gave " << f.error();
  }
}

}  // namespace
}  // namespace kelp_proxy
