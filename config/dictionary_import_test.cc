#include "config/dictionary_import.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "text/conf_reader.h"

namespace kelp_config::dictionary {
namespace {

using kelp_engine::DictionaryEntry;
using Entries = std::vector<DictionaryEntry>;

constexpr const char* kKindRule = ": use 1 to 32 characters A-Z, 0-9 and _, starting with a letter";
constexpr const char* kNoShape = "(list): data did not match any variant of untagged enum Doc";

std::string describe(const Entries& entries) {
  std::string out;
  for (const auto& e : entries)
    out += "{" + e.term + "|" + e.kind + "|" + (e.match_case ? "case" : "nocase") + "} ";
  return out;
}

struct Case {
  const char* what;
  ListFormat format;
  std::string text;
  Entries entries;            // expected when `error` is empty
  std::string error = {};     // the whole message
  bool error_prefix = false;  // `error` is only the start (the YAML parser's own texts)
};

void run(const Case& c, std::string_view default_type = "CLIENT", bool default_match_case = false) {
  SCOPED_TRACE(c.what);
  auto got = parse_list(c.text, c.format, default_type, default_match_case);
  if (c.error.empty()) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.entries) << describe(*got);
    return;
  }
  ASSERT_FALSE(got) << describe(*got);
  if (c.error_prefix)
    EXPECT_EQ(got.error().message().substr(0, c.error.size()), c.error) << got.error().message();
  else
    EXPECT_EQ(got.error().message(), c.error);
}

TEST(ParseList, Csv) {
  const Case cases[] = {
      {"a header on the first line is skipped", ListFormat::csv,
       "term,type,match_case\nAcme,org,yes\n", {{"Acme", "ORG", true}}},
      {"the header on a later line is a row", ListFormat::csv,
       "# exported list\nterm,type,match_case\nAcme,org,yes\n", {},
       "row 2: match_case must be true or false, not \"match_case\""},
      {"the header in any case", ListFormat::csv, "TERM,Type\nAcme\n", {{"Acme", "CLIENT", false}}},
      {"a tab separates when the first line has no comma", ListFormat::csv,
       "Acme\tORG\tno\nBeta\t\t1\nGamma, Inc\n",
       {{"Acme", "ORG", false}, {"Beta", "CLIENT", true}, {"Gamma, Inc", "CLIENT", false}}},
      {"a first line with a tab and a comma means commas", ListFormat::csv, "a\tb,ORG\nc\td\n",
       {{"a\tb", "ORG", false}, {"c\td", "CLIENT", false}}},
      {"quotes keep commas and double quotes", ListFormat::csv,
       "\"Smith, John\",person\n\"say \"\"hi\"\"\",x\n",
       {{"Smith, John", "PERSON", false}, {"say \"hi\"", "X", false}}},
      {"a quote inside an unquoted field starts quoting", ListFormat::csv, "ab\"c,d\"e,org\n",
       {{"abc,de", "ORG", false}}},
      {"quoting ends with the line", ListFormat::csv, "\"open,x\nnext,y\n",
       {{"open,x", "CLIENT", false}, {"next", "Y", false}}},
      {"a blank first field skips the row whatever follows", ListFormat::csv,
       " ,e-mail,perhaps\n,,\n\"\",x\nAcme\n", {{"Acme", "CLIENT", false}}},
      {"comment rows are skipped", ListFormat::csv, "  # note,x,y\nAcme\n", {{"Acme", "CLIENT", false}}},
      {"match_case words", ListFormat::csv,
       "a,,1\nb,,TRUE\nc,, Yes \nd,,0\ne,,False\nf,,no\ng,,\nh,,  \n",
       {{"a", "CLIENT", true}, {"b", "CLIENT", true}, {"c", "CLIENT", true}, {"d", "CLIENT", false},
        {"e", "CLIENT", false}, {"f", "CLIENT", false}, {"g", "CLIENT", false}, {"h", "CLIENT", false}}},
      {"a match_case that is no word", ListFormat::csv, "Acme,ORG,true\nBeta,ORG,Maybe\n", {},
       "row 2: match_case must be true or false, not \"maybe\""},
      {"match_case is read before the type is checked", ListFormat::csv, "Acme,e-mail,perhaps\n", {},
       "row 1: match_case must be true or false, not \"perhaps\""},
      {"every row is read before any type is checked", ListFormat::csv, "a,bad-type\nb,ORG,perhaps\n", {},
       "row 2: match_case must be true or false, not \"perhaps\""},
      {"a quote in match_case is escaped", ListFormat::csv, "a,,\"\"\"x\"\n", {},
       "row 1: match_case must be true or false, not \"\\\"x\""},
      {"a bad type names its row and the upper-cased type", ListFormat::csv, "Acme,org\n\nBeta,e-mail\n", {},
       std::string("row 3: invalid type name \"E-MAIL\"") + kKindRule},
      {"types are trimmed and upper-cased; blank types take the default", ListFormat::csv,
       "Acme,  org  \nBeta,   \n", {{"Acme", "ORG", false}, {"Beta", "CLIENT", false}}},
      {"fields after the third are ignored", ListFormat::csv, "Acme,ORG,yes,note,more\n",
       {{"Acme", "ORG", true}}},
      {"CR LF line ends", ListFormat::csv, "Acme,ORG,true\r\nBeta\r\n",
       {{"Acme", "ORG", true}, {"Beta", "CLIENT", false}}},
      {"terms are trimmed of Unicode white space", ListFormat::csv, "\u00a0Acme\u3000,org\n",
       {{"Acme", "ORG", false}}},
      {"an empty text", ListFormat::csv, "", {}},
      {"no line feed at the end", ListFormat::csv, "Acme", {{"Acme", "CLIENT", false}}},
  };
  for (const auto& c : cases) run(c);
}

TEST(ParseList, Text) {
  const Case cases[] = {
      {"one term per line, commas kept", ListFormat::text, "Smith, John\n   \n  # note\n\tAcme  \r\n",
       {{"Smith, John", "CLIENT", false}, {"Acme", "CLIENT", false}}},
      {"a hash later in the line is part of the term", ListFormat::text, "C# team\n", {{"C# team", "CLIENT", false}}},
      {"an empty text", ListFormat::text, "", {}},
      {"only blank lines", ListFormat::text, "\n\n  \n", {}},
      {"text that is not UTF-8 names its row", ListFormat::text, "Acme\nBad\xff\n", {},
       "row 2: the text is not valid UTF-8"},
      {"also in a CSV list", ListFormat::csv, "Acme,ORG\n\n\"B\xc3\",x\n", {}, "row 3: the text is not valid UTF-8"},
  };
  for (const auto& c : cases) run(c);
}

TEST(ParseList, Yaml) {
  const Case cases[] = {
      {"strings and entries", ListFormat::yaml,
       "- Acme\n- term: Beta\n  type: org\n  match_case: true\n- term: Gamma\n  type: null\n  match_case: ~\n",
       {{"Acme", "CLIENT", false}, {"Beta", "ORG", true}, {"Gamma", "CLIENT", false}}},
      {"a flow list", ListFormat::yaml, "[Acme, 'Beta, Inc']", {{"Acme", "CLIENT", false}, {"Beta, Inc", "CLIENT", false}}},
      {"a number is no term", ListFormat::yaml, "- Acme\n- 42\n", {}, kNoShape},
      {"the number quoted is", ListFormat::yaml, "- '42'\n", {{"42", "CLIENT", false}}},
      {"a boolean is no term", ListFormat::yaml, "- true\n", {}, kNoShape},
      {"a null is no term", ListFormat::yaml, "- ~\n", {}, kNoShape},
      {"a nested list is no item", ListFormat::yaml, "- [a]\n", {}, kNoShape},
      {"an entry needs its term", ListFormat::yaml, "- type: ORG\n", {}, kNoShape},
      {"a term that is a number", ListFormat::yaml, "- term: 2024\n", {}, kNoShape},
      {"a type that is no string", ListFormat::yaml, "- term: a\n  type: 5\n", {}, kNoShape},
      {"a match_case that is no boolean", ListFormat::yaml, "- term: a\n  match_case: yes\n", {}, kNoShape},
      {"a field given twice", ListFormat::yaml, "- term: a\n  term: b\n", {}, kNoShape},
      {"other keys are ignored", ListFormat::yaml, "- term: a\n  note: [1, 2]\n  seen: 2024\n",
       {{"a", "CLIENT", false}}},
      {"a rules file gives its dictionary only", ListFormat::yaml,
       "version: 1\ndetectors:\n  email: true\ndictionary:\n  - term: Acme\n    type: CLIENT\n    match_case: true\n"
       "regex:\n  - name: ticket\n    type: TICKET\n    pattern: 'T-\\d+'\nallowlist:\n  - example.com\n",
       {{"Acme", "CLIENT", true}}},
      {"a map without a dictionary", ListFormat::yaml, "version: 1\n", {}, kNoShape},
      {"a dictionary that is no list", ListFormat::yaml, "dictionary: ~\n", {}, kNoShape},
      {"a dictionary given twice", ListFormat::yaml, "dictionary: []\ndictionary: [a]\n", {}, kNoShape},
      {"a bad item inside the dictionary", ListFormat::yaml, "dictionary:\n  - 42\n", {}, kNoShape},
      {"a scalar document", ListFormat::yaml, "Acme\n", {}, kNoShape},
      {"empty and blank terms are dropped", ListFormat::yaml, "- ''\n- term: '  '\n- ' X '\n",
       {{"X", "CLIENT", false}}},
      {"an empty list", ListFormat::yaml, "[]\n", {}},
      {"an empty dictionary", ListFormat::yaml, "dictionary: []\n", {}},
      {"no document at all", ListFormat::yaml, "# nothing yet\n", {}},
      {"an empty text", ListFormat::yaml, "", {}},
      {"a bad type names the item's position", ListFormat::yaml, "- a\n- term: b\n  type: e-mail\n", {},
       std::string("row 2: invalid type name \"E-MAIL\"") + kKindRule},
      {"the row counts within the dictionary", ListFormat::yaml, "dictionary:\n  - term: b\n    type: '1x'\n", {},
       std::string("row 1: invalid type name \"1X\"") + kKindRule},
      {"a syntax error", ListFormat::yaml, "- [a\n", {}, "(list): ", true},
      {"a syntax error after a bad item is reported first", ListFormat::yaml, "- 42\n- [b\n", {}, "(list): ", true},
      {"two documents", ListFormat::yaml, "- a\n---\n- b\n", {},
       "(list): deserializing from YAML containing more than one document is not supported"},
      {"text that is not UTF-8", ListFormat::yaml, "- a\n- b\xff\n", {}, "(list): the text is not valid UTF-8"},
      {"a NUL character", ListFormat::yaml, std::string("- a\n-  >\0\xc2\x96K\n", 13), {},
       "(list): the text holds a NUL character at line 2 column 5"},
      {"a tab after an explicit key", ListFormat::yaml, "dictionary:\n? m:\t: [x]\n", {}, "(list): ", true},
      {"aliases are followed", ListFormat::yaml, "- &x Acme\n- term: *x\n  type: org\n",
       {{"Acme", "CLIENT", false}, {"Acme", "ORG", false}}},
  };
  for (const auto& c : cases) run(c);
}

TEST(ParseList, SyntaxErrorsAreNotTheShapeMessage) {
  for (const char* text : {"- [a\n", "- 42\n- [b\n", "key: [\n"}) {
    SCOPED_TRACE(text);
    auto got = parse_list(text, ListFormat::yaml, "CLIENT", false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().which(), ConfigError::Case::parse);
    EXPECT_NE(got.error().message(), kNoShape);
  }
}

TEST(ParseList, DefaultTypeIsCheckedAsGivenBeforeAnyRow) {
  for (auto format : {ListFormat::csv, ListFormat::text, ListFormat::yaml}) {
    SCOPED_TRACE(to_string(format));
    auto got = parse_list("a,,bad\n- 42\n", format, "client", false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().which(), ConfigError::Case::invalid);
    EXPECT_EQ(got.error().message(), std::string("invalid type name \"client\"") + kKindRule);
    EXPECT_FALSE(parse_list("", format, " CLIENT", false));  // not trimmed either
  }
}

TEST(ParseList, DefaultMatchCaseAppliesWhereARowSaysNothing) {
  auto got = parse_list("a\nb,,no\nc,,yes\n", ListFormat::csv, "CODE_NAME", true);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Entries{{"a", "CODE_NAME", true}, {"b", "CODE_NAME", false}, {"c", "CODE_NAME", true}}));
}

TEST(ListFormatNames, RoundTrip) {
  for (auto f : {ListFormat::csv, ListFormat::yaml, ListFormat::text})
    EXPECT_EQ(list_format_from_string(to_string(f)), f);
  EXPECT_EQ(list_format_from_string("CSV"), std::nullopt);
  EXPECT_EQ(list_format_from_string("json"), std::nullopt);
}

TEST(ListFormatFromJson, ReadsTheSpellingsAndRefusesTheRest) {
  struct Case {
    const char* json;
    std::optional<ListFormat> format;
    const char* refusal = "";
  };
  const Case cases[] = {
      {R"("csv")", ListFormat::csv},
      {R"("yaml")", ListFormat::yaml},
      {R"("text")", ListFormat::text},
      {R"({"csv": null})", ListFormat::csv},
      {R"({"text": null})", ListFormat::text},
      {R"("CSV")", std::nullopt, "unknown variant `CSV`, expected one of `csv`, `yaml`, `text`"},
      {R"("xml")", std::nullopt, "unknown variant `xml`, expected one of `csv`, `yaml`, `text`"},
      {R"("")", std::nullopt, "unknown variant ``, expected one of `csv`, `yaml`, `text`"},
      {R"({"xml": null})", std::nullopt, "unknown variant `xml`, expected one of `csv`, `yaml`, `text`"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"csv": null, "yaml": null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"csv": 1})", std::nullopt, "invalid type: integer `1`, expected unit"},
      {R"({"csv": "x"})", std::nullopt, "invalid type: string \"x\", expected unit"},
      {R"(null)", std::nullopt, "invalid type: null, expected string or map"},
      {R"(7)", std::nullopt, "invalid type: integer `7`, expected string or map"},
      {R"(true)", std::nullopt, "invalid type: boolean `true`, expected string or map"},
      {R"(["csv"])", std::nullopt, "invalid type: sequence, expected string or map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = list_format_from_json(boost::json::parse(c.json));
    if (c.format) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.format);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.refusal);
    }
  }
}

// Read as a member of a request, the refusal names the member it came from.
TEST(ListFormatFromJson, ARefusalInsideARequestNamesItsMember) {
  namespace conf = kelp_text::conf;
  struct Request {
    std::string text;
    ListFormat format = ListFormat::text;
  };
  const conf::Field<Request> fields[] = {
      {"text", [](const conf::Value& v, Request& r) { return conf::read_into(conf::read_text(v), r.text); }},
      {"format", [](const conf::Value& v, Request& r) { return conf::read_into(read_list_format(v), r.format); }},
  };
  auto read = [&](const char* json) {
    Request r;
    conf::Status s = conf::read_json_root(
        boost::json::parse(json),
        [&](const conf::Value& root) { return conf::read_record<Request>(root, "struct DictionaryImport", fields, r); },
        conf::Wording::json);
    return std::make_pair(r, s);
  };
  auto [bad, refused] = read(R"({"text": "Acme", "format": "xml"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().location(), "format");
  EXPECT_EQ(refused.error().message(), "unknown variant `xml`, expected one of `csv`, `yaml`, `text`");
  auto [good, read_ok] = read(R"({"format": {"yaml": null}, "text": "Acme"})");
  ASSERT_TRUE(read_ok) << read_ok.error().text();
  EXPECT_EQ(good.format, ListFormat::yaml);
}

TEST(MergeTerms, DropsWhatIsKnownAndKeepsTheRest) {
  struct MergeCase {
    const char* what;
    Entries dictionary;
    Entries incoming;
    Entries after;
    std::size_t added;
  };
  const MergeCase cases[] = {
      {"same term in another case", {{"ACME", "ORG", false}}, {{"Acme", "ORG", false}},
       {{"ACME", "ORG", false}}, 0},
      {"a case-matching entry keeps its case in the key", {{"ACME", "ORG", false}}, {{"ACME", "ORG", true}},
       {{"ACME", "ORG", false}, {"ACME", "ORG", true}}, 1},
      {"the same term under another type", {{"Acme", "ORG", false}}, {{"Acme", "CLIENT", false}},
       {{"Acme", "ORG", false}, {"Acme", "CLIENT", false}}, 1},
      {"a repeat among the new entries", {}, {{"Acme", "ORG", false}, {"acme", "ORG", false}, {"Beta", "ORG", false}},
       {{"Acme", "ORG", false}, {"Beta", "ORG", false}}, 2},
      {"existing repeats stay as they are", {{"a", "X", false}, {"A", "X", false}}, {{"b", "X", false}},
       {{"a", "X", false}, {"A", "X", false}, {"b", "X", false}}, 1},
      {"full Unicode lower-casing", {{"ÄRGER", "X", false}}, {{"ärger", "X", false}, {"STRASSE", "X", false}},
       {{"ÄRGER", "X", false}, {"STRASSE", "X", false}}, 1},
      {"nothing new", {{"a", "X", false}}, {}, {{"a", "X", false}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Entries dictionary = c.dictionary;
    EXPECT_EQ(merge_terms(dictionary, c.incoming), c.added);
    EXPECT_EQ(dictionary, c.after) << describe(dictionary);
  }
}

}  // namespace
}  // namespace kelp_config::dictionary
