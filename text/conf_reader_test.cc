#include "text/conf_reader.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "text/json.h"

namespace {

namespace conf = kelp_text::conf;
using conf::Status;
using conf::Value;

// Reads the value under the key `v` of a one-key YAML map with `fn`.
std::string under_v(std::string_view yaml, const std::function<Status(const Value&)>& fn) {
  Status s = conf::read_yaml_root(yaml, [&](const Value& root) {
    return root.entries("a map", [&](const Value&, const Value& value) { return fn(value); });
  });
  return s ? "(read)" : s.error().text();
}

TEST(ConfReader, PlainScalarsAreTypedLikeYaml12) {
  struct Case {
    const char* scalar;
    const char* found;
  };
  const Case cases[] = {
      {"true", "boolean `true`"},
      {"TRUE", "boolean `true`"},
      {"False", "boolean `false`"},
      {"yes", "string \"yes\""},
      {"on", "string \"on\""},
      {"~", "unit value"},
      {"Null", "unit value"},
      {"", "unit value"},
      {"nULL", "string \"nULL\""},
      {"12", "integer `12`"},
      {"+12", "integer `12`"},
      {"-12", "integer `-12`"},
      {"0x1F", "integer `31`"},
      {"0o17", "integer `15`"},
      {"0b101", "integer `5`"},
      {"-0x10", "integer `-16`"},
      {"0123", "string \"0123\""},
      {"0x", "string \"0x\""},
      {"++1", "string \"++1\""},
      {"1_000", "string \"1_000\""},
      {"18446744073709551616", "integer `18446744073709551616` as u128"},
      {"-9223372036854775809", "integer `-9223372036854775809` as i128"},
      {"1.5", "floating point `1.5`"},
      {"2.0", "floating point `2.0`"},
      {"1e3", "floating point `1000.0`"},
      {".5", "floating point `0.5`"},
      {"-.inf", "floating point `-inf`"},
      {".NaN", "floating point `NaN`"},
      {"inf", "string \"inf\""},
      {"1e999", "string \"1e999\""},
      {"\"12\"", "string \"12\""},
      {"'true'", "string \"true\""},
      {"!!str 12", "string \"12\""},
      {"!custom 12", "enum"},
      {"[1]", "sequence"},
      {"{a: 1}", "map"},
      {"\"tab\\there\"", "string \"tab\\there\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scalar);
    std::string found;
    const std::string r = under_v(std::string("v: ") + c.scalar + "\n", [&](const Value& v) {
      found = v.found();
      return Status{};
    });
    EXPECT_EQ(r, "(read)");
    EXPECT_EQ(found, c.found);
  }
}

TEST(ConfReader, TypedReaders) {
  struct Case {
    const char* yaml;
    std::function<Status(const Value&)> read;
    const char* text;
  };
  auto as = [](auto reader) {
    return [reader](const Value& v) -> Status {
      auto r = reader(v);
      if (!r) return kelp::make_unexpected(r.error());
      return {};
    };
  };
  const Case cases[] = {
      {"v: yes\n", as(conf::read_bool), "v: invalid type: string \"yes\", expected a boolean at line 1 column 4"},
      {"v: 'true'\n", as(conf::read_bool), "v: invalid type: string \"true\", expected a boolean at line 1 column 4"},
      {"v: True\n", as(conf::read_bool), "(read)"},
      {"v: 70000\n", as(conf::read_u16), "v: invalid value: integer `70000`, expected u16 at line 1 column 4"},
      {"v: -1\n", as(conf::read_u16), "v: invalid type: integer `-1`, expected u16 at line 1 column 4"},
      {"v: \"8787\"\n", as(conf::read_u16), "v: invalid type: string \"8787\", expected u16 at line 1 column 4"},
      {"v: 0x10\n", as(conf::read_u64), "(read)"},
      {"v: 8787\n", as(conf::read_text), "(read)"},
      {"v: [a]\n", as(conf::read_text), "v: invalid type: sequence, expected a string at line 1 column 4"},
      {"v: 44\n", as(conf::read_string), "v: invalid type: integer `44`, expected a string at line 1 column 4"},
      {"v: {a: 1}\n", as([](const Value& v) { return conf::read_optional_text(v, "path string"); }),
       "v: invalid type: map, expected path string at line 1 column 4"},
      {"v: ~\n", as(conf::read_text_list), "v: invalid type: unit value, expected a sequence at line 1 column 4"},
      {"v:\n", as(conf::read_text_list), "(read)"},
      {"v:\n", as(conf::read_string_list), "v: invalid type: unit value, expected a sequence at line 1 column 3"},
      {"v: [a, [b]]\n", as(conf::read_text_list),
       "v[1]: invalid type: sequence, expected a string at line 1 column 8"},
      {"v: !x [1]\n", as(conf::read_json), "v: invalid type: enum, expected any valid JSON value at line 1 column 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(under_v(c.yaml, c.read), c.text);
  }
}

TEST(ConfReader, OptionalTextAndVariants) {
  std::optional<std::string> got = std::string("unset");
  auto opt = [&](const Value& v) { return conf::read_into(conf::read_optional_text(v), got); };
  EXPECT_EQ(under_v("v: ~\n", opt), "(read)");
  EXPECT_FALSE(got);
  EXPECT_EQ(under_v("v: 'null'\n", opt), "(read)");
  EXPECT_EQ(got, "null");

  static constexpr std::string_view kModes[] = {"redact", "audit", "off"};
  static constexpr std::string_view kScopes[] = {"profile", "conversation"};
  std::size_t idx = 9;
  auto mode = [&](const Value& v) { return conf::read_into(conf::read_variant(v, kModes), idx); };
  EXPECT_EQ(under_v("v: off\n", mode), "(read)");
  EXPECT_EQ(idx, 2u);
  EXPECT_EQ(under_v("v: !audit\n", mode), "(read)");
  EXPECT_EQ(idx, 1u);
  EXPECT_EQ(under_v("v: Off\n", mode),
            "v: unknown variant `Off`, expected one of `redact`, `audit`, `off` at line 1 column 4");
  EXPECT_EQ(under_v("v:\n", mode), "v: unknown variant ``, expected one of `redact`, `audit`, `off` at line 1 column 3");
  EXPECT_EQ(under_v("v: [x]\n", mode),
            "v: invalid type: sequence, expected a YAML tag starting with '!' at line 1 column 4");
  EXPECT_EQ(under_v("v: global\n", [&](const Value& v) { return conf::read_into(conf::read_variant(v, kScopes), idx); }),
            "v: unknown variant `global`, expected `profile` or `conversation` at line 1 column 4");
}

struct Behavior {
  bool explain = false;
  std::string format = "[{TYPE}_{N}]";
  std::string upstream;
};

const conf::Field<Behavior> kBehaviorFields[] = {
    {"format", [](const Value& v, Behavior& b) { return conf::read_into(conf::read_text(v), b.format); }},
    {"explain_placeholders", [](const Value& v, Behavior& b) { return conf::read_into(conf::read_bool(v), b.explain); },
     false, "placeholder_hint"},
    {"upstream", [](const Value& v, Behavior& b) { return conf::read_into(conf::read_text(v), b.upstream); }, true},
};

Status read_behavior(const Value& v, Behavior& b) {
  return conf::read_record<Behavior>(v, "struct Behavior", kBehaviorFields, b);
}

TEST(ConfReader, RecordFieldTable) {
  auto r = conf::read_yaml<Behavior>("placeholder_hint: true\nupstream: x\n", read_behavior);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->explain);
  EXPECT_EQ(r->format, "[{TYPE}_{N}]");

  struct Case {
    const char* yaml;
    const char* text;
  };
  const Case cases[] = {
      {"upstream: x\nexplain_placeholders: true\nplaceholder_hint: false\n",
       "duplicate field `explain_placeholders`"},
      {"format: x\n", "missing field `upstream`"},
      {"", "missing field `upstream`"},
      {"~", "invalid type: unit value, expected struct Behavior"},
      {"upstream: x\nformats: y\n",
       "unknown field `formats`, expected one of `format`, `explain_placeholders`, `placeholder_hint`, `upstream` at "
       "line 2 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto x = conf::read_yaml<Behavior>(c.yaml, read_behavior);
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error(), c.text);
  }

  static constexpr std::string_view one[] = {"port"};
  static constexpr std::string_view two[] = {"claude_ai", "chatgpt_com"};
  EXPECT_EQ(conf::one_of(one), "`port`");
  EXPECT_EQ(conf::one_of(two), "`claude_ai` or `chatgpt_com`");
}

TEST(ConfReader, DeepValuesHitTheRecursionLimit) {
  auto nested = [](int n) {
    std::string s = "v: ";
    for (int i = 0; i < n; ++i) s += "[";
    for (int i = 0; i < n; ++i) s += "]";
    return s + "\n";
  };
  auto any = [](const Value& v) { return conf::read_json(v).map([](auto&&) {}); };
  EXPECT_EQ(under_v(nested(127), any), "(read)");  // 128 with the document's map
  EXPECT_EQ(under_v(nested(128), any), "recursion limit exceeded at line 1 column 131");
  EXPECT_EQ(under_v(nested(100000), any), "recursion limit exceeded at line 1 column 131");
  // Never walked: skipped values may be as deep as they like.
  EXPECT_EQ(under_v(nested(100000), [](const Value&) { return Status{}; }), "(read)");
}

TEST(ConfReader, AliasExpansionIsBounded) {
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    const std::string p = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) bomb += (j ? ", " : "") + p;
    bomb += "]\n";
  }
  Status s = conf::read_yaml_root(bomb, [](const Value& root) {
    return root.entries("a map", [](const Value&, const Value& v) { return conf::read_json(v).map([](auto&&) {}); });
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "repetition limit exceeded");

  // One alias to a long list, repeated: few jumps, but a copy whose size is the square of the
  // text. Every value read counts against the same bound.
  std::string wide = "a: &l [";
  for (int i = 0; i < 2000; ++i) wide += (i ? ", x" : "x");
  wide += "]\nb: [";
  for (int i = 0; i < 2000; ++i) wide += (i ? ", *l" : "*l");
  wide += "]\n";
  Status w = conf::read_yaml_root(wide, [](const Value& root) { return conf::read_json(root).map([](auto&&) {}); });
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "repetition limit exceeded");

  // A large document without aliases is far from the bound.
  std::string flat = "a: [";
  for (int i = 0; i < 20000; ++i) flat += (i ? ", {k: x}" : "{k: x}");
  flat += "]\n";
  EXPECT_TRUE(conf::read_yaml_root(flat, [](const Value& root) { return conf::read_json(root).map([](auto&&) {}); }));

  // A few aliases read as copies.
  auto two = conf::read_yaml_root("a: &x {k: [1, 2]}\nb: *x\n", [](const Value& root) -> Status {
    auto j = conf::read_json(root);
    if (!j) return kelp::make_unexpected(j.error());
    EXPECT_EQ(kelp_text::json::write(*j), R"({"a":{"k":[1,2]},"b":{"k":[1,2]}})");
    return {};
  });
  EXPECT_TRUE(two);
}

TEST(ConfReader, SyntaxErrorsAndDocuments) {
  auto text = [](std::string_view yaml) {
    Status s = conf::read_yaml_root(yaml, [](const Value& root) { return conf::read_json(root).map([](auto&&) {}); });
    return s ? std::string("(read)") : s.error().text();
  };
  EXPECT_EQ(text("a: [1, 2\n"), "flow sequence without a closing bracket at line 2 column 1");
  EXPECT_EQ(text("a: 1\n---\nb: 2\n"),
            "deserializing from YAML containing more than one document is not supported");
  EXPECT_EQ(text("--- a\n...\n"), "(read)");
  EXPECT_EQ(text("a: *b\n"), "unknown anchor at line 1 column 4");
  EXPECT_EQ(text("a: &b 1\nc: *b\nd: *e\n"), "unknown anchor at line 3 column 4");
  // The parser library breaks its own state on a tab after an explicit key; reading such a text
  // again and again must keep refusing it, without a crash or (under the sanitizers) a leak.
  for (int i = 0; i < 3; ++i) EXPECT_NE(text("? a:\t: b"), "(read)");
}

TEST(ConfReader, JsonTextRefusesRepeatedKeys) {
  auto ok = conf::parse_json_text(R"({"a":{"b":1,"c":2},"d":{"b":3}})");
  ASSERT_TRUE(ok) << ok.error();
  auto dup = conf::parse_json_text("{\"a\": 1,\n \"b\": {\"x\": 1, \"x\": 2}}");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().rfind("duplicate field `x` at line 2", 0), 0u) << dup.error();
  EXPECT_FALSE(conf::parse_json_text("{\"a\": 1"));
  EXPECT_FALSE(conf::parse_json_text("[1] x"));
}

TEST(ConfReader, JsonValuesReadWithoutLocation) {
  auto v = kelp_text::json::parse(R"({"format": 5, "upstream": "u"})");
  ASSERT_TRUE(v);
  auto r = conf::read_json_value<Behavior>(*v, read_behavior);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid type: integer `5`, expected a string");
}

// JSON readings describe values in the words they are given: the rules' JSON form as the YAML
// reader does, the settings' JSON form in JSON's own.
TEST(ConfReader, JsonWordings) {
  struct Case {
    const char* json;
    conf::Wording wording;
    const char* text;
  };
  const Case cases[] = {
      {R"({"format": null, "upstream": "u"})", conf::Wording::yaml, "invalid type: unit value, expected a string"},
      {R"({"format": null, "upstream": "u"})", conf::Wording::json, "invalid type: null, expected a string"},
      {R"({"format": 100000.0, "upstream": "u"})", conf::Wording::yaml,
       "invalid type: floating point `100000.0`, expected a string"},
      {R"({"format": 100000.0, "upstream": "u"})", conf::Wording::json,
       "invalid type: floating point `1e5`, expected a string"},
      {R"(null)", conf::Wording::json, "invalid type: null, expected struct Behavior"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = conf::read_json_value<Behavior>(*kelp_text::json::parse(c.json), read_behavior, c.wording);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }
}

TEST(ConfReader, JsonVariantsAsStringsOrOneKeyMaps) {
  static constexpr std::string_view kModes[] = {"redact", "audit", "off"};
  struct Case {
    const char* json;
    const char* text;  // "(read)" and the index, or the refusal
  };
  const Case cases[] = {
      {R"("off")", "(read) 2"},
      {R"({"audit": null})", "(read) 1"},
      {R"("Off")", "unknown variant `Off`, expected one of `redact`, `audit`, `off`"},
      {R"({"loud": 1})", "unknown variant `loud`, expected one of `redact`, `audit`, `off`"},
      {R"({"audit": true})", "invalid type: boolean `true`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"audit": null, "off": null})", "invalid value: map, expected map with a single key"},
      {R"(1)", "invalid type: integer `1`, expected string or map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::size_t index = 9;
    const Status s = conf::read_json_root(*kelp_text::json::parse(c.json), [&](const Value& root) {
      return conf::read_into(conf::read_variant(root, kModes), index);
    });
    EXPECT_EQ(s ? "(read) " + std::to_string(index) : s.error().text(), c.text);
  }
}

// A record in its array form that ends before a required value names that value's place.
TEST(ConfReader, JsonArrayFormNamesTheMissingPlace) {
  conf::RecordOptions array_form;
  array_form.json_array = true;
  auto read = [&](std::string_view json) {
    Behavior b;
    const Status s = conf::read_json_root(*kelp_text::json::parse(json), [&](const Value& root) {
      return conf::read_record<Behavior>(root, "struct Behavior", kBehaviorFields, b, array_form);
    });
    return s ? std::string("(read)") : s.error().text();
  };
  EXPECT_EQ(read(R"(["f", true, "u"])"), "(read)");
  EXPECT_EQ(read(R"([])"), "invalid length 2, expected struct Behavior with 3 elements");
  EXPECT_EQ(read(R"(["f"])"), "invalid length 2, expected struct Behavior with 3 elements");
  EXPECT_EQ(read(R"(["f", true, "u", 4])"), "invalid length 4, expected fewer elements in array");
}

}  // namespace
