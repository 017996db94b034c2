#include "engine/rules_file.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>

#include "text/conf_reader.h"
#include "text/json.h"

namespace {

using kelp_engine::RulesFile;
using kelp_engine::rules_from_json;
using kelp_engine::rules_from_yaml;

const char kSettingWords[] = "true, false, \"on\", \"off\" or a map with `enabled` and options";

std::string refusal(std::string_view yaml) {
  auto r = rules_from_yaml(yaml);
  return r ? std::string("(read)") : r.error();
}

TEST(RulesYaml, EmptyFormsReadAsTheDefaultDocument) {
  for (const char* text : {"", "# only a comment\n", "---\n", "detectors:\n", "dictionary:\nregex:\nallowlist:\n"}) {
    SCOPED_TRACE(text);
    auto r = rules_from_yaml(text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, RulesFile{});
  }
}

TEST(RulesYaml, SettingForms) {
  struct Case {
    const char* yaml;
    bool enabled;
  };
  const Case cases[] = {
      {"detectors:\n  url: on\n", true},          {"detectors:\n  url: yes\n", true},
      {"detectors:\n  url: true\n", true},        {"detectors:\n  url: \"true\"\n", true},
      {"detectors:\n  url: True\n", true},        {"detectors:\n  url: 'on'\n", true},
      {"detectors:\n  email: off\n", false},      {"detectors:\n  email: no\n", false},
      {"detectors:\n  email: FALSE\n", false},    {"detectors:\n  url: {}\n", true},
      {"detectors:\n  email: {enabled: false}\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto r = rules_from_yaml(c.yaml);
    ASSERT_TRUE(r) << r.error();
    const bool got = std::string_view(c.yaml).find("url") != std::string_view::npos ? r->detectors.url.enabled
                                                                                      : r->detectors.email.enabled;
    EXPECT_EQ(got, c.enabled);
  }
}

TEST(RulesYaml, SettingMapsTakeOptionDefaultsAndSkipForeignKeys) {
  auto r = rules_from_yaml(
      "detectors:\n"
      "  phone: {}\n"
      "  natid: {enabled: false}\n"
      "  ip: {include_private: false, colour: [1, 2]}\n"
      "  ner: {threshold: 1, enabled: true}\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->detectors.phone.enabled);
  EXPECT_EQ(r->detectors.phone.options.regions, std::vector<std::string>{"US"});
  EXPECT_FALSE(r->detectors.natid.enabled);
  EXPECT_EQ(r->detectors.natid.options.locales, (std::vector<std::string>{"US", "GB", "DE"}));
  EXPECT_TRUE(r->detectors.ip.enabled);
  EXPECT_FALSE(r->detectors.ip.options.include_private);
  EXPECT_TRUE(r->detectors.ner.enabled);
  EXPECT_EQ(r->detectors.ner.options.threshold, 1.0f);
  EXPECT_EQ(r->detectors.ner.options.kinds, (std::vector<std::string>{"PERSON", "ORG", "LOCATION"}));
  // The foreign key is not written back.
  EXPECT_EQ(kelp_engine::rules_to_yaml(*r).find("colour"), std::string::npos);
}

TEST(RulesYaml, ScalarsUnderRecordFieldsAreText) {
  auto r = rules_from_yaml(
      "dictionary:\n"
      "  - {term: 2024, type: yes}\n"
      "  - {term: ~, type: X, match_case: True}\n"
      "allowlist: [12, true, x]\n");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->dictionary.size(), 2u);
  EXPECT_EQ(r->dictionary[0].term, "2024");
  EXPECT_EQ(r->dictionary[0].kind, "yes");
  EXPECT_EQ(r->dictionary[1].term, "~");
  EXPECT_TRUE(r->dictionary[1].match_case);
  EXPECT_EQ(r->allowlist, (std::vector<std::string>{"12", "true", "x"}));
}

TEST(RulesYaml, Refusals) {
  struct Case {
    const char* yaml;
    std::string text;
  };
  const std::string words = kSettingWords;
  const Case cases[] = {
      {"detectors: ~\n", "detectors: invalid type: unit value, expected struct Detectors at line 1 column 12"},
      {"dictionary: ~\n", "dictionary: invalid type: unit value, expected a sequence at line 1 column 13"},
      {"- a\n", "invalid type: sequence, expected struct RulesFile"},
      {"version: x\n", "version: invalid type: string \"x\", expected u32 at line 1 column 10"},
      {"version: -1\n", "version: invalid type: integer `-1`, expected u32 at line 1 column 10"},
      {"version: 1.5\n", "version: invalid type: floating point `1.5`, expected u32 at line 1 column 10"},
      {"version: '1'\n", "version: invalid type: string \"1\", expected u32 at line 1 column 10"},
      {"version: 4294967296\n", "version: invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"version: 99999999999999999999\n",
       "version: invalid type: integer `99999999999999999999` as u128, expected u32 at line 1 column 10"},
      {"version: 2\nversion: 3\n", "duplicate field `version`"},
      {"\nversion: 2\nversion: 3\n", "duplicate field `version` at line 2 column 1"},
      {"verison: 1\n",
       "unknown field `verison`, expected one of `version`, `detectors`, `dictionary`, `regex`, `allowlist`"},
      {"version: 1\nverison: 1\n",
       "unknown field `verison`, expected one of `version`, `detectors`, `dictionary`, `regex`, `allowlist` at line 2 "
       "column 1"},
      {"detectors:\n  Email: on\n",
       "detectors: unknown field `Email`, expected one of `email`, `phone`, `card`, `iban`, `secret`, `ip`, `url`, "
       "`natid`, `ner` at line 2 column 3"},
      {"detectors:\n  email: On\n", "detectors.email: invalid value: string \"On\", expected " + words +
                                        " at line 2 column 10"},
      {"detectors:\n  email: \"True\"\n", "detectors.email: invalid value: string \"True\", expected " + words +
                                              " at line 2 column 10"},
      {"detectors:\n  email: 1\n", "detectors.email: invalid type: integer `1`, expected " + words +
                                       " at line 2 column 10"},
      {"detectors:\n  email: ~\n", "detectors.email: invalid type: unit value, expected " + words +
                                       " at line 2 column 10"},
      {"detectors:\n  email: [on]\n", "detectors.email: invalid type: sequence, expected " + words +
                                          " at line 2 column 10"},
      {"detectors:\n  email: !x on\n", "detectors.email: invalid type: enum, expected " + words +
                                           " at line 2 column 10"},
      {"detectors:\n  phone: {enabled: off}\n",
       "detectors.phone.enabled: invalid type: string \"off\", expected a boolean at line 2 column 20"},
      {"detectors:\n  phone: {enabled: true, enabled: false}\n",
       "detectors.phone: duplicate field `enabled` at line 2 column 10"},
      {"detectors:\n  ner:\n    threshold: 0.5\n    threshold: 0.6\n",
       "detectors.ner: duplicate field `threshold` at line 3 column 5"},
      {"detectors:\n  phone:\n    regions: [GB, 44]\n",
       "detectors.phone.regions[1]: invalid type: integer `44`, expected a string at line 3 column 19"},
      {"detectors:\n  phone:\n    regions:\n", "detectors.phone.regions: invalid type: unit value, expected a "
                                                "sequence at line 3 column 13"},
      {"detectors:\n  ner: {threshold: high}\n",
       "detectors.ner.threshold: invalid type: string \"high\", expected f32 at line 2 column 20"},
      {"dictionary:\n  - Acme\n",
       "dictionary[0]: invalid type: string \"Acme\", expected struct DictionaryEntry at line 2 column 5"},
      {"dictionary:\n  - term: Acme\n", "dictionary[0]: missing field `type` at line 2 column 5"},
      {"dictionary:\n  - {term: a, type: B}\n  - {term: c, type: D, match_case: yes}\n",
       "dictionary[1].match_case: invalid type: string \"yes\", expected a boolean at line 3 column 36"},
      {"dictionary:\n  - {term: a, type: B, kind: C}\n",
       "dictionary[0]: unknown field `kind`, expected one of `term`, `type`, `match_case` at line 2 column 24"},
      {"dictionary:\n  - {term: [a], type: B}\n",
       "dictionary[0].term: invalid type: sequence, expected a string at line 2 column 12"},
      {"dictionary:\n  - {? [a] : b}\n",
       "dictionary[0]: invalid type: sequence, expected field identifier at line 2 column 8"},
      {"regex:\n  - type: X\n", "regex[0]: missing field `name` at line 2 column 5"},
      {"regex:\n  - {name: n, type: X}\n", "regex[0]: missing field `pattern` at line 2 column 5"},
      {"allowlist: {a: b}\n", "allowlist: invalid type: map, expected a sequence at line 1 column 12"},
      {"allowlist: [[a]]\n", "allowlist[0]: invalid type: sequence, expected a string at line 1 column 13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(refusal(c.yaml), c.text);
  }
}

TEST(RulesYaml, DocumentLevelRefusals) {
  struct Case {
    std::string yaml;
    std::string text;  // exact, or a prefix when it ends with "*"
  };
  std::string deep;
  for (int i = 0; i < 130; ++i) deep += "[";
  const Case cases[] = {
      {"a: 1\n---\nb: 2\n", "unknown field `a`*"},
      {"version: 1\n---\nversion: 2\n", "deserializing from YAML containing more than one document is not supported"},
      {"version: 1\n...\n]]\n", "deserializing from YAML containing more than one document is not supported"},
      {"allowlist: *nope\n", "unknown anchor at line 1 column 12"},
      {"allowlist: [a, b\n", "flow sequence without a closing bracket at line 2 column 1"},
      {"version: [1, 2\n", "version: invalid type: sequence, expected u32 at line 1 column 10"},
      {"verison: 1\nversion: [1, 2\n", "unknown field `verison`*"},
      {"allowlist: " + deep + "\n", "allowlist[0]: invalid type: sequence, expected a string at line 1 column 13"},
      {"allowlist: &x [*x]\n", "allowlist[0]: invalid type: sequence, expected a string at line 1 column 12"},
      {"\xff: 1\n", "the text is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    const std::string got = refusal(c.yaml);
    if (!c.text.empty() && c.text.back() == '*') {
      EXPECT_EQ(got.rfind(c.text.substr(0, c.text.size() - 1), 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.text);
    }
  }
}

TEST(RulesYaml, AliasesReadAsCopies) {
  auto r = rules_from_yaml(
      "detectors:\n"
      "  phone: &p {regions: [GB, FR]}\n"
      "  natid: {locales: [DE]}\n"
      "dictionary:\n"
      "  - &e {term: Acme, type: CLIENT}\n"
      "  - *e\n"
      "allowlist: &l [a, b]\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->detectors.phone.options.regions, (std::vector<std::string>{"GB", "FR"}));
  ASSERT_EQ(r->dictionary.size(), 2u);
  EXPECT_EQ(r->dictionary[1], r->dictionary[0]);
}

TEST(RulesYaml, AliasBombIsNeverExpanded) {
  // Forty levels, each doubling: 2^40 strings if copied. Aliases are followed, never copied, so a
  // bomb under a skipped key costs nothing, and one where strings are wanted is refused at its
  // first nested list.
  std::string doc = "detectors:\n  ner:\n    c0: &a0 [x, x]\n";
  for (int i = 1; i < 40; ++i) {
    const std::string p = "*a" + std::to_string(i - 1);
    doc += "    c" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + p + ", " + p + "]\n";
  }
  ASSERT_TRUE(rules_from_yaml(doc)) << rules_from_yaml(doc).error();
  auto r = rules_from_yaml(doc + "    kinds: *a39\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "detectors.ner.kinds[0]: invalid type: sequence, expected a string at line 41 column 10");
}

TEST(RulesJson, ReadsObjectsAndArrays) {
  auto v = kelp_text::json::parse(
      R"({"version":1,"detectors":{"email":false,"phone":{"regions":["GB"]},"ner":{"enabled":true,"threshold":0.5}},)"
      R"("dictionary":[{"term":"Acme","type":"CLIENT"},["Beta","CLIENT",true]],"regex":[["n","X","\\d+"]],)"
      R"("allowlist":["a"]})");
  ASSERT_TRUE(v);
  auto r = rules_from_json(*v);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->detectors.email.enabled);
  EXPECT_EQ(r->detectors.phone.options.regions, std::vector<std::string>{"GB"});
  EXPECT_EQ(r->detectors.ner.options.threshold, 0.5f);
  ASSERT_EQ(r->dictionary.size(), 2u);
  EXPECT_EQ(r->dictionary[1].term, "Beta");
  EXPECT_TRUE(r->dictionary[1].match_case);
  ASSERT_EQ(r->regex.size(), 1u);
  EXPECT_EQ(r->regex[0].pattern, "\\d+");

  auto arr = kelp_text::json::parse(R"([1, [true], [], [], ["z"]])");
  ASSERT_TRUE(arr);
  auto a = rules_from_json(*arr);
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->detectors.email.enabled);
  EXPECT_EQ(a->allowlist, std::vector<std::string>{"z"});
}

TEST(RulesJson, Refusals) {
  struct Case {
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"version":100000.0})", "invalid type: floating point `100000.0`, expected u32"},
      {R"({"version":"1"})", "invalid type: string \"1\", expected u32"},
      {R"({"dictionary":[{"term":12,"type":"X"}]})", "invalid type: integer `12`, expected a string"},
      {R"({"dictionary":[["a"]]})", "invalid length 1, expected struct DictionaryEntry with 3 elements"},
      {R"({"regex":[["a","B"]]})", "invalid length 2, expected struct RegexRule with 3 elements"},
      {R"({"regex":[["a","B","c","d"]]})", "invalid length 4, expected fewer elements in array"},
      {R"({"dictionary":null})", "invalid type: unit value, expected a sequence"},
      {R"({"detectors":{"url":"On"}})",
       "invalid value: string \"On\", expected true, false, \"on\", \"off\" or a map with `enabled` and options"},
      {R"({"detectors":{"url":[true]}})",
       "invalid type: sequence, expected true, false, \"on\", \"off\" or a map with `enabled` and options"},
      {R"({"Version":1})",
       "unknown field `Version`, expected one of `version`, `detectors`, `dictionary`, `regex`, `allowlist`"},
      {R"("rules")", "invalid type: string \"rules\", expected struct RulesFile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = kelp_text::json::parse(c.json);
    ASSERT_TRUE(v);
    auto r = rules_from_json(*v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }
}

RulesFile sample() {
  RulesFile f;
  f.version = 7;
  f.detectors.email.enabled = false;
  f.detectors.url.enabled = true;
  f.detectors.phone.options.regions = {"GB", "on", "1"};
  f.detectors.ip.options.include_private = false;
  f.detectors.natid.options.locales = {};
  f.detectors.ner.enabled = true;
  f.detectors.ner.options.threshold = 0.3f;
  f.detectors.ner.options.kinds = {"ORG", "null"};
  f.dictionary = {{"Acme Corp", "CLIENT", true}, {"  müller ", "NAME", false}, {"true", "~", false}, {"", "", false}};
  f.regex = {{"ticket \"id\"", "TICKET", "T-\\d{4}\n# no comment"}, {"", "X", "'a'"}};
  f.allowlist = {"example.com", "@corp.example", "a: b", "- x", "\t tab", "\xC2\x85next\xE2\x80\xA8line", "0123",
                 "1e5", "yes", "NULL", "[x]", "#x", "&a", "*a", "!t", "%p", "@"};
  return f;
}

TEST(RulesRoundTrip, YamlAndJsonGiveEqualRecords) {
  for (const RulesFile& f : {RulesFile{}, sample()}) {
    const std::string yaml = kelp_engine::rules_to_yaml(f);
    auto y = rules_from_yaml(yaml);
    ASSERT_TRUE(y) << y.error() << "\n" << yaml;
    EXPECT_EQ(*y, f) << yaml;

    auto j = rules_from_json(kelp_engine::rules_to_json(f));
    ASSERT_TRUE(j) << j.error();
    EXPECT_EQ(*j, f);

    std::string compact;
    kelp_engine::write_rules_json(f, compact);
    auto parsed = kelp_text::json::parse(compact);
    ASSERT_TRUE(parsed);
    auto c = rules_from_json(*parsed);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(*c, f);
  }
}

TEST(RulesRoundTrip, ShortFormsAreWrittenBackAsMaps) {
  auto r = rules_from_yaml("detectors:\n  email: off\n  ner: on\n");
  ASSERT_TRUE(r);
  const std::string yaml = kelp_engine::rules_to_yaml(*r);
  EXPECT_NE(yaml.find("  email:\n    enabled: false\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("  ner:\n    enabled: true\n    threshold: 0.8\n    kinds:\n    - PERSON\n"), std::string::npos)
      << yaml;
}

TEST(RulesWrite, DefaultCompactJson) {
  std::string out = "prefix:";
  kelp_engine::write_rules_json(RulesFile{}, out);
  EXPECT_EQ(out,
            "prefix:"
            R"({"version":1,"detectors":{"email":{"enabled":true},"phone":{"enabled":true,"regions":["US"]},)"
            R"("card":{"enabled":true},"iban":{"enabled":true},"secret":{"enabled":true},)"
            R"("ip":{"enabled":true,"include_private":true},"url":{"enabled":false},)"
            R"("natid":{"enabled":true,"locales":["US","GB","DE"]},)"
            R"("ner":{"enabled":false,"threshold":0.800000011920929,"kinds":["PERSON","ORG","LOCATION"]}},)"
            R"("dictionary":[],"regex":[],"allowlist":[]})");
}

TEST(RulesWrite, NonFiniteThreshold) {
  RulesFile f;
  f.detectors.ner.options.threshold = std::nanf("");
  EXPECT_NE(kelp_engine::rules_to_yaml(f).find("threshold: .nan\n"), std::string::npos);
  std::string out;
  kelp_engine::write_rules_json(f, out);
  EXPECT_NE(out.find(R"("threshold":null)"), std::string::npos);
  auto back = rules_from_yaml(kelp_engine::rules_to_yaml(f));
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::isnan(back->detectors.ner.options.threshold));
  f.detectors.ner.options.threshold = -INFINITY;
  EXPECT_NE(kelp_engine::rules_to_yaml(f).find("threshold: -.inf\n"), std::string::npos);
}

TEST(RulesFile, EqualityCountsOrder) {
  RulesFile a, b;
  a.dictionary = {{"x", "A", false}, {"y", "A", false}};
  b.dictionary = {{"y", "A", false}, {"x", "A", false}};
  EXPECT_NE(a, b);
  RulesFile c = a;
  c.dictionary[0].term = "z";
  EXPECT_EQ(a.dictionary[0].term, "x");
}

TEST(RulesFile, DefaultAllowlist) {
  const auto l = kelp_engine::default_allowlist();
  ASSERT_EQ(l.size(), 7u);
  EXPECT_NE(l[0].find('@'), std::string::npos);
  EXPECT_EQ(std::vector<std::string>(l.begin() + 1, l.end()),
            (std::vector<std::string>{"Claude", "Claude Code", "Anthropic", "OpenAI", "ChatGPT", "GitHub"}));
}

}  // namespace
