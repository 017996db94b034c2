#include "engine/rules.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using kelp_engine::CompiledRules;
using kelp_engine::Detector;
using kelp_engine::EngineOptions;
using kelp_engine::RulesFile;

std::vector<std::string> names(const CompiledRules& r) {
  std::vector<std::string> out;
  for (const auto& d : r.detectors) out.emplace_back(d->name());
  return out;
}

TEST(Compile, DefaultDocumentGivesTheBuiltInsInOrder) {
  auto r = CompiledRules::compile(RulesFile{}, EngineOptions{});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(names(*r), (std::vector<std::string>{"secret", "card", "iban", "natid", "email", "ip", "phone"}));
  EXPECT_FALSE(r->ner);
  EXPECT_FALSE(r->fuzzy);
}

TEST(Compile, UserRulesComeFirstInDocumentOrder) {
  RulesFile f;
  f.regex = {{"a", "CODE", "A\\d+"}, {"b", "CODE", "B\\d+"}};
  f.dictionary = {{"Acme", "CLIENT", false}};
  f.detectors.url.enabled = true;
  f.detectors.phone.enabled = false;
  auto r = CompiledRules::compile(f, EngineOptions{"[{TYPE}_{N}]", true});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(names(*r), (std::vector<std::string>{"dictionary", "regex", "regex", "secret", "card", "iban", "natid",
                                                 "email", "url", "ip"}));
  EXPECT_TRUE(r->fuzzy);
}

TEST(Compile, ErrorsInTheirFixedOrder) {
  struct Case {
    const char* what;
    RulesFile file;
    EngineOptions options;
    std::string message;
  };
  auto with = [](auto edit) {
    RulesFile f;
    edit(f);
    return f;
  };
  const EngineOptions bad_format{"no placeholder here", false};
  const Case cases[] = {
      {"version wins over a bad template", with([](RulesFile& f) { f.version = 2; }), bad_format,
       "unsupported rules file version 2"},
      {"template before name detection",
       with([](RulesFile& f) {
         f.detectors.ner.enabled = true;
         f.detectors.ner.options.threshold = 1.5f;
       }),
       bad_format, ""},
      {"threshold", with([](RulesFile& f) {
         f.detectors.ner.enabled = true;
         f.detectors.ner.options.threshold = 1.5f;
       }),
       {}, "name detection: the threshold must be between 0 and 1, not 1.5"},
      {"threshold 2", with([](RulesFile& f) {
         f.detectors.ner.enabled = true;
         f.detectors.ner.options.threshold = 2.0f;
       }),
       {}, "name detection: the threshold must be between 0 and 1, not 2"},
      {"threshold NaN", with([](RulesFile& f) {
         f.detectors.ner.enabled = true;
         f.detectors.ner.options.threshold = std::nanf("");
       }),
       {}, "name detection: the threshold must be between 0 and 1, not NaN"},
      {"ner kind is case-sensitive", with([](RulesFile& f) {
         f.detectors.ner.enabled = true;
         f.detectors.ner.options.kinds = {"PERSON", "person", "x"};
       }),
       {}, "name detection: unknown kind \"person\" (use PERSON, ORG or LOCATION)"},
      {"ner before the detector set", with([](RulesFile& f) {
         f.detectors.ner.enabled = true;
         f.detectors.ner.options.kinds = {"BAD"};
         f.dictionary = {{" ", "X", false}};
       }),
       {}, "name detection: unknown kind \"BAD\" (use PERSON, ORG or LOCATION)"},
      {"empty term", with([](RulesFile& f) { f.dictionary = {{" \t ", "CLIENT", false}}; }), {},
       "dictionary entry 0: the term is empty"},
      {"second empty term", with([](RulesFile& f) { f.dictionary = {{"a", "CLIENT", false}, {"", "CLIENT", true}}; }),
       {}, "dictionary entry 1: the term is empty"},
      {"dictionary kind", with([](RulesFile& f) { f.dictionary = {{"a", "client", false}}; }), {},
       "invalid type name \"client\": use 1 to 32 characters A-Z, 0-9 and _, starting with a letter"},
      {"dictionary before regex", with([](RulesFile& f) {
         f.dictionary = {{"", "CLIENT", false}};
         f.regex = {{"r", "X", "("}};
       }),
       {}, "dictionary entry 0: the term is empty"},
      {"empty-matching regex", with([](RulesFile& f) { f.regex = {{"zz \"q\"", "X", "x*"}}; }), {},
       "regex rule \"zz \\\"q\\\"\": the pattern matches empty text"},
      {"anchors only", with([](RulesFile& f) { f.regex = {{"r", "X", "^$"}}; }), {},
       "regex rule \"r\": the pattern matches empty text"},
      {"regex kind", with([](RulesFile& f) { f.regex = {{"r", "1X", "x"}}; }), {},
       "invalid type name \"1X\": use 1 to 32 characters A-Z, 0-9 and _, starting with a letter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = CompiledRules::compile(c.file, c.options);
    ASSERT_FALSE(r);
    if (c.message.empty()) {
      EXPECT_EQ(r.error().which(), kelp_engine::RulesError::Case::placeholder);
      EXPECT_EQ(r.error().message().rfind("placeholder format: ", 0), 0u) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(Compile, RegexRulesThatDoNotCompileCarryTheFacilityMessage) {
  RulesFile f;
  f.regex = {{"broken", "X", "(ab"}};
  auto r = CompiledRules::compile(f, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().which(), kelp_engine::RulesError::Case::regex);
  EXPECT_EQ(r.error().message().rfind("regex rule \"broken\": ", 0), 0u) << r.error().message();

  // A pattern whose compiled form is too large is refused, not truncated.
  f.regex = {{"huge", "X", "(?:abcdefgh){60000}(?:ijklmnop){60000}(?:qrstuvwx){60000}"}};
  r = CompiledRules::compile(f, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("regex rule \"huge\": "), std::string::npos);
  EXPECT_NE(r.error().message().find("large"), std::string::npos) << r.error().message();

  // \b matches only next to word characters: accepted.
  f.regex = {{"b", "X", "\\b"}};
  EXPECT_TRUE(CompiledRules::compile(f, {}));
}

TEST(Compile, NameDetectionStage) {
  RulesFile f;
  f.detectors.ner.enabled = true;
  f.detectors.ner.options.kinds = {"PERSON", "ORG", "PERSON"};
  for (float t : {0.0f, 1.0f}) {
    f.detectors.ner.options.threshold = t;
    auto r = CompiledRules::compile(f, {});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->ner);
    EXPECT_EQ(r->ner->threshold, t);
    EXPECT_FALSE(r->ner->recognizer);
    ASSERT_EQ(r->ner->kinds.size(), 3u);
    EXPECT_EQ(r->ner->kinds[2].name(), "PERSON");
  }
  f.detectors.ner.options.kinds.clear();
  EXPECT_TRUE(CompiledRules::compile(f, {}));

  // Off: nothing of it is checked.
  f.detectors.ner.enabled = false;
  f.detectors.ner.options.threshold = -3;
  f.detectors.ner.options.kinds = {"nope"};
  auto r = CompiledRules::compile(f, {});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ner);
}

TEST(Compile, GenerationsAreDistinctAndGrow) {
  auto a = CompiledRules::compile(RulesFile{}, {});
  auto b = CompiledRules::compile(RulesFile{}, {});
  ASSERT_TRUE(a && b);
  EXPECT_GE(a->generation, 1u);
  EXPECT_GT(b->generation, a->generation);
}

}  // namespace

namespace {

TEST(Compile, BuiltInMakersRefusalsBecomeRulesErrors) {
  RulesFile f;
  f.detectors.natid.options.locales = {"US", "X\"Y"};
  auto r = CompiledRules::compile(f, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().which(), kelp_engine::RulesError::Case::natid_locale);
  EXPECT_EQ(r.error().message(),
            "unsupported national ID locale \"X\\\"Y\" (supported: US, GB, DE, FR, ES, IT, NL, PL, RO)");
  // Off, the locales are not looked at.
  f.detectors.natid.enabled = false;
  EXPECT_TRUE(CompiledRules::compile(f, {}));
  EXPECT_EQ(kelp_engine::RulesError::phone_region("Q\n").message(), "unknown phone region \"Q\\n\"");
}

}  // namespace
