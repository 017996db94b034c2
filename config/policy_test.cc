#include "config/policy.h"

#include <gtest/gtest.h>

#include "text/json.h"

namespace kelp_config {
namespace {

TEST(PolicyYaml, Reads) {
  auto p = policy_from_yaml("lock:\n  proxy.port: 8787\n  behavior.mode: redact\n  a: [1, x, ~, {b: true}]\n");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->version, 0u);
  EXPECT_FALSE(p->extra_rules);
  ASSERT_EQ(p->lock.size(), 3u);
  EXPECT_EQ(p->lock.begin()->first, "a");  // kept in key order
  EXPECT_EQ(kelp_text::json::write(p->lock.at("a")), R"([1,"x",null,{"b":true}])");
  EXPECT_TRUE(p->lock.at("proxy.port").is_int64() || p->lock.at("proxy.port").is_uint64());
  EXPECT_EQ(p->lock.at("behavior.mode").as_string(), "redact");

  auto empty = policy_from_yaml("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Policy{});
  auto comment = policy_from_yaml("# nothing\n");
  ASSERT_TRUE(comment);
  EXPECT_EQ(*comment, Policy{});

  auto full = policy_from_yaml("version: 7\nextra_rules: /etc/kelp/extra.yaml\nlock: {x: 1, x: 2}\n");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->version, 7u);
  EXPECT_EQ(*full->extra_rules, "/etc/kelp/extra.yaml");
  EXPECT_EQ(full->lock.at("x").to_number<int>(), 2);
}

TEST(PolicyYaml, Refusals) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"locks: {}\n", "unknown field `locks`, expected one of `version`, `lock`, `extra_rules`"},
      {"lock: {a: !tag x}\n", "lock.a: invalid type: enum, expected any valid JSON value at line 1 column 11"},
      {"lock: [a]\n", "lock: invalid type: sequence, expected a map at line 1 column 7"},
      {"version: -1\n", "version: invalid type: integer `-1`, expected u32 at line 1 column 10"},
      {"lock: {}\n---\nlock: {}\n", "deserializing from YAML containing more than one document is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = policy_from_yaml(c.text);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), c.message);
  }
}

}  // namespace
}  // namespace kelp_config
