#include "engine/rules_schema.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>

#include "text/json.h"
#include "engine/rules_file.h"
#include "testing/temp_dir.h"

namespace {

namespace bj = boost::json;

std::vector<std::string> keys(const bj::object& o) {
  std::vector<std::string> k;
  for (const auto& m : o) k.emplace_back(m.key());
  return k;
}

TEST(RulesSchema, Shape) {
  const bj::object s = kelp_engine::rules_schema().as_object();
  EXPECT_EQ(s.at("$schema"), "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(s.at("title"), "RulesFile");
  EXPECT_EQ(s.at("additionalProperties"), false);
  EXPECT_FALSE(s.contains("required"));
  EXPECT_EQ(keys(s.at("properties").as_object()),
            (std::vector<std::string>{"version", "detectors", "dictionary", "regex", "allowlist"}));
  std::vector<std::string> defs = keys(s.at("$defs").as_object());
  std::sort(defs.begin(), defs.end());
  EXPECT_EQ(defs, (std::vector<std::string>{"Detectors", "DictionaryEntry", "RegexRule", "Setting_IpOptions",
                                            "Setting_NatIdOptions", "Setting_NerOptions", "Setting_NoOptions",
                                            "Setting_PhoneOptions"}));
  const bj::object& det = s.at("$defs").at("Detectors").as_object();
  EXPECT_FALSE(det.contains("required"));
  for (const char* k : {"email", "card", "iban", "secret", "url"})
    EXPECT_EQ(det.at("properties").at(k).at("$ref"), "#/$defs/Setting_NoOptions") << k;
  const bj::object& ner = s.at("$defs").at("Setting_NerOptions").as_object();
  EXPECT_EQ(keys(ner.at("properties").as_object()), (std::vector<std::string>{"enabled", "threshold", "kinds"}));
  EXPECT_EQ(kelp_text::json::write(ner.at("properties").at("threshold").at("default")), "0.800000011920929");
  EXPECT_FALSE(ner.at("properties").at("enabled").as_object().contains("default"));
  EXPECT_FALSE(ner.contains("additionalProperties"));
  EXPECT_EQ(kelp_text::json::write(s.at("properties").at("detectors").at("default")),
            kelp_text::json::write(kelp_engine::detectors_to_json(kelp_engine::Detectors{})));
}

// Validates documents against the schema with python3's jsonschema (Draft 2020-12).
TEST(RulesSchema, ValidatesTheDefaultDocumentAndRefusesUnknownKeys) {
  kelp_testing::TempDir dir;
  kelp_testing::write_file(dir / "schema.json", kelp_text::json::write(kelp_engine::rules_schema()));
  kelp_engine::RulesFile with_list;
  with_list.allowlist = kelp_engine::default_allowlist();
  with_list.dictionary = {{"Acme", "CLIENT", true}};
  with_list.regex = {{"r", "X", "\\d+"}};
  bj::object unknown = kelp_engine::rules_to_json(kelp_engine::RulesFile{}).as_object();
  unknown["colour"] = "red";
  bj::object unknown_deep = kelp_engine::rules_to_json(with_list).as_object();
  unknown_deep["dictionary"].as_array()[0].as_object()["kind"] = "X";
  bj::object short_form = kelp_engine::rules_to_json(kelp_engine::RulesFile{}).as_object();
  short_form["detectors"].as_object()["email"] = true;
  bj::object no_enabled = kelp_engine::rules_to_json(kelp_engine::RulesFile{}).as_object();
  no_enabled["detectors"].as_object()["phone"] = bj::object{{"regions", bj::array{"GB"}}};

  struct Case {
    const char* name;
    bj::value doc;
    bool valid;
  };
  const Case cases[] = {
      {"default", kelp_engine::rules_to_json(kelp_engine::RulesFile{}), true},
      {"filled", kelp_engine::rules_to_json(with_list), true},
      {"empty", bj::object{}, true},
      {"unknown", unknown, false},
      {"unknown_deep", unknown_deep, false},
      {"short_form", short_form, false},
      {"no_enabled", no_enabled, false},
  };
  std::string script =
      "import json, sys\n"
      "from jsonschema import Draft202012Validator\n"
      "schema = json.load(open(sys.argv[1]))\n"
      "Draft202012Validator.check_schema(schema)\n"
      "v = Draft202012Validator(schema)\n"
      "for path in sys.argv[2:]:\n"
      "    print('valid' if v.is_valid(json.load(open(path))) else 'invalid')\n";
  kelp_testing::write_file(dir / "check.py", script);
  std::string cmd = "/usr/bin/python3 " + (dir / "check.py").string() + " " + (dir / "schema.json").string();
  std::string want;
  for (const Case& c : cases) {
    const auto p = dir / (std::string(c.name) + ".json");
    kelp_testing::write_file(p, kelp_text::json::write(c.doc));
    cmd += " " + p.string();
    want += c.valid ? "valid\n" : "invalid\n";
  }
  cmd += " > " + (dir / "out.txt").string() + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << kelp_testing::read_file(dir / "out.txt");
  EXPECT_EQ(kelp_testing::read_file(dir / "out.txt"), want);
}

}  // namespace
