#include "text/json.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace json = kelp_text::json;

TEST(Json, CompactWriterKeepsNumbersShort) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {R"({"a":0.7,"b":1.0,"c":12345678901234567890,"d":-3})", R"({"a":0.7,"b":1.0,"c":12345678901234567890,"d":-3})"},
      {R"([1e20,1e-7,2.5E3])", R"([1e20,1e-7,2500.0])"},
      {R"({"s":"a\"b\\c\n\u0001é"})", R"({"s":"a\"b\\c\n\u0001é"})"},
      {R"({"z":1,"a":2})", R"({"z":1,"a":2})"},  // insertion order kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = json::parse(c.in);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(json::write(*v), c.out);
  }
}

TEST(Json, Pretty) {
  auto v = json::parse(R"({"a":[1,{}],"b":{},"c":[]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::write_pretty(*v), "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": {},\n  \"c\": []\n}");
}

TEST(Json, RefusesDeepNestingAndBadUtf8) {
  std::string deep(129, '[');
  deep += std::string(129, ']');
  EXPECT_FALSE(json::parse(deep));
  std::string ok(128, '[');
  ok += std::string(128, ']');
  EXPECT_TRUE(json::parse(ok));
  std::string hostile(1'000'000, '[');  // must not exhaust the stack
  EXPECT_FALSE(json::parse(hostile));
  EXPECT_FALSE(json::parse("\"\xff\""));
  EXPECT_FALSE(json::parse("{\"a\":"));
}

TEST(Json, EscapeIsTheInsideOfAStringLiteral) {
  std::string out = "<";
  json::json_escape("a\"b\\c\nd\x01\b\f\x7f", out);
  EXPECT_EQ(out, "<a\\\"b\\\\c\\nd\\u0001\\b\\f\x7f");
  std::string literal;
  json::write_string("a\"b", literal);
  EXPECT_EQ(literal, "\"a\\\"b\"");
}
