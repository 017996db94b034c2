#include "engine/embedded_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelp_engine {
namespace {

TEST(EmbeddedJson, FindsObjectsAndArraysThatParseWhole) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"logged request", R"(request logged: {"body": "{\"password\": \"x\"}"} done)",
       {R"({"body": "{\"password\": \"x\"}"})"}},
      {"status line before the answer", "200\n{\"owner\": \"a\\u0040b.ru\"}", {"{\"owner\": \"a\\u0040b.ru\"}"}},
      {"two, and an array of objects", R"(a {"x":1} b [{"y":2}] c)", {R"({"x":1})", R"([{"y":2}])"}},
      {"a bracket inside a string does not close", R"(x {"a": "}"} y)", {R"({"a": "}"})"}},
      {"the first that parses, not an outer one that does not", R"({oops {"a":1}})", {R"({"a":1})"}},
      {"numbers alone and code are no JSON here", "v[0] = [1, 2]; if (x) { return y; }", {}},
      {"unclosed", R"(start {"a": [1, 2)", {}},
      {"not valid JSON", R"(x {"a": 01} y)", {}},
      {"no brackets", "plain words", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& [from, to] : embedded_json(c.text)) got.push_back(c.text.substr(from, to - from));
    EXPECT_EQ(got, c.want);
  }
}

TEST(EmbeddedJson, ManyUnclosedBracketsCostABoundedSearch) {
  std::string text;
  for (int i = 0; i < 100'000; ++i) text += "{\"a\": ";
  EXPECT_TRUE(embedded_json(text).empty());  // quadratic without its bound: minutes
}

}  // namespace
}  // namespace kelp_engine
