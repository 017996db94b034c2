#include "config/rules_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "text/json.h"
#include "testing/temp_dir.h"

namespace kelp_config {
namespace {

using kelp_testing::TempDir;

TEST(RulesStore, AllowlistDefaultFromYaml) {
  const auto defaults = default_allowlist();
  ASSERT_EQ(defaults.size(), 7u);
  EXPECT_EQ(default_rules().allowlist, defaults);
  struct Case {
    const char* text;
    std::vector<std::string> allowlist;
  };
  const Case cases[] = {
      {"", defaults},
      {"# comment\n", defaults},
      {"version: 1\n", defaults},
      {"allowlist:\n", defaults},
      {"allowlist: []\n", {}},
      {"allowlist: [Kelp]\n", {"Kelp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = rules_from_yaml(c.text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->allowlist, c.allowlist);
  }
  auto dup = rules_from_yaml("allowlist: []\nallowlist: []\n");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("duplicate field `allowlist`"), std::string::npos);
  auto unknown = rules_from_yaml("colour: red\n");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("unknown field `colour`")) << unknown.error();
}

TEST(RulesStore, AllowlistDefaultFromJson) {
  auto absent = rules_from_json(*kelp_text::json::parse(R"({"version":1})"));
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->allowlist, default_allowlist());
  auto empty = rules_from_json(*kelp_text::json::parse(R"({"allowlist":[]})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->allowlist.empty());
  EXPECT_FALSE(rules_from_json(*kelp_text::json::parse(R"({"allowlist":null})")));
}

TEST(RulesStore, ParseReadAndSave) {
  auto bad = parse_rules("detectors: [\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().which(), ConfigError::Case::parse);
  EXPECT_TRUE(bad.error().message().starts_with("(rules): ")) << bad.error().message();
  auto empty = parse_rules("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, default_rules());

  TempDir dir;
  Paths paths{dir / "conf" / "sub", dir / "data", dir / "policy.yaml"};
  EXPECT_EQ(*read_rules(paths.rules_file()), std::nullopt);

  RulesFile r = default_rules();
  r.dictionary.push_back({"Acme Corp", "CLIENT", true});
  r.regex.push_back({"ticket", "TICKET", "T-[0-9]+"});
  r.allowlist = {};
  ASSERT_TRUE(save_rules(paths, r));
  struct stat st {};
  ASSERT_EQ(::stat(paths.rules_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = read_rules(paths.rules_file());
  ASSERT_TRUE(back);
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, r);  // an explicit empty allowlist stays empty

  kelp_testing::write_file(paths.rules_file(), "  \n");
  EXPECT_EQ(*read_rules(paths.rules_file()), std::nullopt);
  kelp_testing::write_file(paths.rules_file(), "version: 1\ndetectors: ~\n");
  auto refused = read_rules(paths.rules_file());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(paths.rules_file().string() + ": detectors: invalid type"))
      << refused.error().message();
}

TEST(RulesStore, SetAllowlistDefault) {
  boost::json::value schema = *kelp_text::json::parse(R"({"properties":{"allowlist":{"type":"array"}}})");
  set_allowlist_default(schema);
  const std::string once = kelp_text::json::write(schema);
  EXPECT_NE(once.find(R"("default":[")"), std::string::npos);
  set_allowlist_default(schema);
  EXPECT_EQ(kelp_text::json::write(schema), once);
  for (const char* text : {R"({"properties":{}})", R"({"properties":{"allowlist":true}})", R"([1])"}) {
    boost::json::value s = *kelp_text::json::parse(text);
    set_allowlist_default(s);
    EXPECT_EQ(kelp_text::json::write(s), kelp_text::json::write(*kelp_text::json::parse(text)));
  }
}

}  // namespace
}  // namespace kelp_config
