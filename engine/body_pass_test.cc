#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "engine/body_check_testing.h"
#include "engine/engine.h"
#include "engine/json_tape.h"
#include "text/json.h"

namespace kelp_engine {
namespace {

namespace bj = boost::json;
using testing::both_paths;
using testing::TestRules;

// The shapes of the APIs' policies: protocol members skipped, tool arguments as JSON text, tool
// inputs as the user's data, prompt variables as a map; "name" is protocol only beside a "type"
// of "tool", wherever that member stands.
class ApiPolicy final : public KeyPolicy {
 public:
  explicit ApiPolicy(bool reads) : reads_(reads) {}
  KeyAction action(const bj::object& o, std::string_view key) const override {
    if (key == "id" || key == "model" || key == "role") return KeyAction::skip;
    if (key == "arguments") return KeyAction::json;
    if (key == "input") return KeyAction::walk_all;
    if (key == "variables") return KeyAction::map;
    if (reads_ && key == "name") {
      const auto* type = o.if_contains("type");
      if (type && type->is_string() && type->get_string() == "tool") return KeyAction::skip;
    }
    return KeyAction::walk;
  }
  bool reads_object() const override { return reads_; }

 private:
  bool reads_;
};

std::shared_ptr<const CompiledRules> default_rules() {
  static const auto rules = Engine::builder().build().value()->rules();
  return rules;
}

std::shared_ptr<const CompiledRules> digit_rules() {
  static const auto rules = [] {
    testing::TestRules setup;
    setup.digits = true;
    return setup.compile();
  }();
  return rules;
}

// Bodies that reach every way a string is handled, and the ways a body is refused.
const std::vector<std::string>& bodies() {
  static const std::vector<std::string> all = {
      // plain chat, layout and protocol members as the client wrote them
      R"({"model":"gpt-x", "messages" : [ {"role":"user","content":"mail ann.lee@example.com or call +1 415 555 2671"} ]})",
      R"({
  "id": "ann.lee@example.com",
  "messages": [{"content": "ann.lee@example.com and again ann.lee@example.com"}],
  "n": 1E2, "t": true, "f": false, "z": null, "e": [], "o": {}
})",
      // escapes: in the value, around it, and a value written with them
      R"({"content":"line\none\tann\u002elee@example.com\/x \"q\" \u00e9"})",
      R"({"content":"\u0061nn.lee@example.com", "other":"caf\u00e9 unchanged \n"})",
      R"({"content":"emoji \ud83d\ude00 bob@example.org"})",
      R"({"content":"x\ny\tz \"q\" 0123456789abcdef\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n ann.lee@example.com \u001f\\ 0123456789abcdef0123456789abcdef0123 bob@example.org\n"})",
      // pasted placeholders, alone and with new values
      R"({"messages":[{"content":"[EMAIL_3] wrote to carl@example.com"},{"content":"[EMAIL_1]"}]})",
      R"({"content":"[EMAIL_1] [PHONE_2]","x":"dana@example.com"})",
      R"({"content":"pasted alone:\n[EMAIL_2]","json":"{\"k\":\"[PHONE_1]\"}"})",
      // tool inputs: member names and numbers are the user's data
      R"({"input":{"ann.lee@example.com":{"card":4111111111111111,"n":12,"d":1.5e3,"neg":-0,"big":123456789012345678901234567890}}})",
      R"({"input":[4111111111111111, "4111 1111 1111 1111", {"+1 415 555 2671": "x"}]})",
      // integers around the 64-bit edge and the ones read without the parser
      R"({"input":[0,-0,7,-12,123456789012345678,-123456789012345678,1234567890123456789,-9223372036854775808,)"
      R"(9223372036854775808,18446744073709551616,4111111111111111.0]})",
      // fractions, read without the parser where they write back as they stand
      R"({"input":[1234.56,-1234.56,0.5,0.05,0.0001,1.0,10.0,100000.0,1.50,123456789012345.6,1234567890123456.7]})",
      // short numbers and strings of members that name a secret, row after row among others
      R"({"input":[{"id":12,"password":1234,"x":"hunter2"},{"id":13,"password":5678,"api_key":"hunter2"}]})",
      // names that would clash once redacted
      R"({"input":{"ann.lee@example.com":1,"[EMAIL_1]":2}})",
      R"({"input":{"ann.lee@example.com":1,"bob@example.org":2}})",
      // prompt variables: a map
      R"({"variables":{"ann.lee@example.com":"bob@example.org","id":"carl@example.com","k":4111111111111111}})",
      // tool arguments: JSON text, a scalar JSON text, and text that is no JSON
      R"({"tool_calls":[{"id":"c1","arguments":"{\"to\":\"ann.lee@example.com\",\"n\":4111111111111111}"}]})",
      R"({"arguments":"\"ann.lee@example.com\""})",
      R"({"arguments":"4111111111111111"})",
      R"({"arguments":"not json: ann.lee@example.com"})",
      R"({"arguments":{"to":"ann.lee@example.com"}})",
      // a tool result that is JSON, JSON inside JSON, and JSON inside a text
      R"({"content":"{\"rows\":[{\"mail\":\"ann.lee@example.com\"}],\"inner\":\"{\\\"p\\\":\\\"bob@example.org\\\"}\"}"})",
      R"({"content":"  [ {\"a\" : \"ann.lee@example.com\"} , 1E2 ]  "})",
      R"({"content":"{\"contact\":\"Jane\\n+1 415 555 2671\\nann.lee@example.com\",\"k\":{\"bob@\\u0065xample.org\":1}}"})",
      R"({"content":"request logged: {\"body\": {\"mail\": \"ann.lee@example.com\"}} then [\"bob@example.org\"] end carl@example.com"})",
      R"({"content":"status {\"ok\": true} and nothing else"})",
      // escaped JSON texts one after another, the values amid words, one of them two deep: each is
      // written from its own literal, never from a buffer the walk has used again since
      R"({"messages":[{"content":"{\"note\":\"mail ann.lee@example.com today\",\"inner\":\"{\\\"p\\\":\\\"call bob@example.org soon\\\"}\"}"},)"
      R"({"content":"then a longer escaped text\nwith carl@example.com and words enough to outgrow the buffer: \"quoted\"\n\n"},)"
      R"({"content":"{\"x\":\"and dana@example.com too\"}"}]})",
      R"({"content":"reques[\"bob@e [\"bob@example.xexaMple.org\"]: \"ann.lebob@e/[\"bob@example.n.lee@exathen [\"bob@e [\"aMple.orple.xexaMple.org\"]: \"ann.lee@exathen [\"bob@e [\"ahen0[\"bob@e/[\"bob@=ple.org\"]: @exaMple.g\"]:xaMple.org\"]: \"i.nlee@exathen0[\"bob@e/[\"bob@example.n.lee@exathen [\"bob@e [\"aMpl[\"aMple.org\"]: @ee [\"bob@exn [\"bob@e [\"aMple.org\"a=e@exathen [\"bob@e [\"aMple.org\"]: @ee [\"bob@exn [\"bob@e [\"aMple.org\"]: @exaMple.org\"]: \"i.nlee@exathen0[\"bob@e/[\"bob@example.n.lee@exathen [\"bob@e [\"aMple.orple.xexaMple.org\"]: \"ann.lee@exathen [\"bob@e [\"ahen0[\"bob@e/[\"bob@=ple.org\"]: @exaMple.g\"]:xaMple.org\"]: \"i.nlee@exathen0[\"bob@e/[\"bob@example.n.lee@exathen [\"bob@e [\"aMpl[\"aMple.org\"]: @ee [\"bob@exn [\"bob@e [\"aMple.org\"a=ple.org\"]: @exaMple.g\"]: @eann.leecom"})",
      R"({"content":"{\"a\":\"ann.lee@example.com\",\"a\":\"bob@example.org\"}"})",
      // placeholders pasted in names numbered on the walk, before JSON text the walk leaves to the
      // parser: the parser's way makes the same reservations again, and numbers as once
      R"({"input":{"[EMAIL_2000000] ann.lee@example.com":1,"[EMAIL_1000000] bob@example.org":2},)"
      R"("content":"{\"a\":1,\"a\":2}","z":"carl@example.com"})",
      R"({"content":"{\"ann.lee@example.com\":1,\"[EMAIL_1]\":2}"})",
      // a secret named by its member
      R"({"password":"hunter2hunter2","api_key":"sk-abcdefghijklmnopqrstuvwx1234"})",
      // a sibling read by the policy that stands after the member
      R"({"tools":[{"name":"ann.lee@example.com","type":"tool"},{"name":"bob@example.org","type":"text"}]})",
      // top levels that are not objects
      R"("ann.lee@example.com")",
      R"(["ann.lee@example.com", 4111111111111111])",
      R"(4111111111111111)",
      "  {}  ",
      // refused, as the parser refuses them, or read by the parser
      R"({"a":"ann.lee@example.com",})",
      R"({"a":"ann.lee@example.com")",
      "{\"a\":\"ann\xff@example.com\"}",
      R"({"a":"\ud800 ann.lee@example.com"})",
      R"({"a":"\udc00"})",
      R"({"a":1,"a":"ann.lee@example.com"})",
      R"({"a":01})",
      R"({"a":1e99999999999})",
      R"({"a":1e999,"b":"ann.lee@example.com"})",
      "",
      "   ",
      std::string(128, '[') + "\"ann.lee@example.com\"" + std::string(128, ']'),
      std::string(129, '[') + std::string(129, ']'),
      "{\"a\":\"tab\there\"}",
  };
  return all;
}

TEST(RedactBody, GivesWhatTheDocumentPathGives) {
  const ApiPolicy reads(true), blind(false);
  const std::vector<const KeyPolicy*> policies = {&walk_all(), &user_data(), &reads, &blind};
  for (const auto& rules : {default_rules(), digit_rules()}) {
    for (const KeyPolicy* policy : policies) {
      for (const std::string& body : bodies()) {
        for (std::size_t cache : {std::size_t{0}, std::size_t{1} << 20}) {
          const auto o = both_paths(rules, body, *policy, cache);
          EXPECT_EQ(o.pass, o.document) << body;
        }
      }
    }
  }
}

// A string of the body sent again is answered from what it came to the first time: the same
// bytes, counts, vault and recorder as the document path, in the same scope and in another, where
// its values stand at every depth of JSON text, where its escapes are not as JSON writing writes
// them, where placeholders need escaping, and where the same bytes are JSON text in one member
// and text in another.
TEST(RedactBody, ReSentStringsGiveWhatTheDocumentPathGives) {
  const std::vector<std::string> bodies = {
      R"({"content":"{\"rows\":[{\"mail\":\"ann.lee@example.com\",\"note\":\"line\\none \\\"q\\\"\"}],)"
      R"(\"inner\":\"{\\\"p\\\":\\\"bob@example.org\\\",\\\"q\\\":\\\"tab\\\\there carl@example.com\\\"}\"}"})",
      R"({"content":"mail ann.lee@example.com\n\"quoted\" then {\"a\":\"bob@example.org\",\"b\":\"{\\\"c\\\":\\\"carl@example.com\\\"}\"} end"})",
      R"({"content":"see http:\/\/x.example ann.lee@example.com and caf\u00e9 and enough"})",
      R"({"content":"{\"a\":\"caf\\u00e9 ann.lee@example.com\",\"b\":\"plain bob@example.org here\"}"})",
      R"({"content":"{\"a\":\"x\\u001fy ann.lee@example.com\",\"b\":\"x\\u001Fy bob@example.org\"}"})",
      R"({"a":"x\u001fy ann.lee@example.com","b":"x\u001Fy bob@example.org","c":"x\u000ay carl@example.com"})",
      R"({"arguments":"12345678901234567","note":"12345678901234567"})",
      R"({"arguments":"\"ann.lee@example.com is here\"","note":"\"ann.lee@example.com is here\""})",
      R"({"content":"[EMAIL_1] wrote to ann.lee@example.com, [EMAIL_2] to nobody"})",
      R"({"messages":[{"content":"same text ann.lee@example.com"},{"content":"same text ann.lee@example.com"}]})",
      R"({"content":"{\"ann.lee@example.com\":{\"n\":4111111111111111},\"k\":\"bob@example.org and more\"}"})",
      R"({"content":"{\"a\":\"ann.lee@example.com\",\"[EMAIL_1]\":\"bob@example.org\"}"})",
      R"({"a":"ann@example.co","b":"x\"ann@example.co","c":"ann@example.com"})",
      R"({"api_key":"sk-abcdefghijklmnopqrstuvwx1234 ann.lee@example.com","password":"hunter2hunter2hunter2"})",
  };
  TestRules quoted;
  quoted.digits = true;
  quoted.format = "<{TYPE}\"{N}\\>";
  const ApiPolicy reads(true);
  const std::vector<const KeyPolicy*> policies = {&walk_all(), &reads};
  for (const auto& rules : {default_rules(), digit_rules(), quoted.compile()}) {
    for (const KeyPolicy* policy : policies) {
      for (const std::string& body : bodies) {
        const auto o = both_paths(rules, body, *policy);
        EXPECT_EQ(o.pass, o.document) << body;
      }
    }
  }
}

// A string of the body whose values are its one change is written by copying its runs, the
// places of its values in its literal noted for its plan as they are copied: the string sent
// again (its plan) and in another scope gives the same bytes as the document path, with values
// at the start and end of the string, beside and between escapes of every kind, at each place in
// and around a step of sixteen bytes, in the string itself and in JSON text inside it, and with
// placeholders as long as their values (NUM_1 for seven digits), shorter, and needing escapes
// themselves.
TEST(RedactBody, ReSentStringsWithValuesBesideEscapesGiveWhatTheDocumentPathGives) {
  const std::vector<std::string> escapes = {R"(\n)", R"(\")", R"(\\)", R"(\t)", R"(\u001f)", R"(\b)", R"(\\\")"};
  const std::vector<std::string> values = {"ann.lee@example.com", "1234567", "12"};
  std::vector<std::string> bodies;
  for (const std::string& e : escapes) {
    for (const std::string& v : values) {
      for (std::size_t pad = 0; pad < 18; ++pad) {
        const std::string x(pad, 'x');
        bodies.push_back(R"({"a":")" + v + e + x + " " + v + e + R"( padding enough"})");
        bodies.push_back(R"({"a":")" + x + e + v + e + e + " " + v + R"("})");
        bodies.push_back(R"({"a":")" + e + x + " " + v + " " + e + x + e + " " + v + " tail" + e + R"("})");
        // and in JSON text inside a string, the escape escaped again
        std::string twice;
        kelp_text::json::json_escape(e, twice);
        bodies.push_back(R"({"a":"{\"k\":\")" + x + twice + v + twice + R"(\",\"m\":[\")" + twice + v + " " +
                         x + R"(\"]}"})");
      }
    }
  }
  TestRules plain, quoted;
  plain.digits = quoted.digits = true;
  quoted.format = "<{TYPE}\"{N}\\>";
  for (const auto& rules : {plain.compile(), quoted.compile()}) {
    for (const std::string& body : bodies) {
      const auto o = both_paths(rules, body, walk_all());
      ASSERT_EQ(o.pass, o.document) << body;
    }
  }
}

// A string of more escapes than the pass notes the places of is written by counting them: its
// values and the JSON text inside it come out as the document path writes them.
TEST(RedactBody, StringsOfMoreEscapesThanNotedGiveWhatTheDocumentPathGives) {
  std::string many;
  for (std::size_t i = 0; i <= kelp_text::json::EscapeMap::kMaxEscapes; ++i) many += R"(\n)";
  const std::vector<std::string> bodies = {
      R"({"a":"ann.lee@example.com )" + many + R"( bob@example.org 1234567"})",
      R"({"a":"{\"k\":\"ann.lee@example.com\",\"m\":\")" + many + R"(\",\"n\":\"bob@example.org\"}"})",
  };
  TestRules digits;
  digits.digits = true;
  for (const std::string& body : bodies) {
    const auto o = both_paths(digits.compile(), body, walk_all());
    EXPECT_TRUE(o.pass == o.document) << body.substr(0, 80);
  }
}

// What a body's strings came to is kept for the rules it was found with: a value that other
// rules would let pass is found once the rules change, and one they find is found again.
TEST(RedactBody, ReSentStringsAreReadAgainUnderOtherRules) {
  auto engine = *kelp_engine::Engine::builder().build();
  const ScopeId scope = ScopeId::profile("s");
  const std::string body = R"({"content":"{\"to\":\"ann.lee@example.com\",\"cc\":\"nobody at all\"}"})";
  TestRules allowing;
  allowing.allowlist = {"ann.lee@example.com"};
  engine->set_rules(allowing.compile());
  for (int i = 0; i < 2; ++i) {
    auto r = engine->redact_body(scope, body, walk_all());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, body);
  }
  engine->set_rules(TestRules().compile());
  for (int i = 0; i < 2; ++i) {
    auto r = engine->redact_body(scope, body, walk_all());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, R"({"content":"{\"to\":\"[EMAIL_1]\",\"cc\":\"nobody at all\"}"})");
  }
}

TEST(RedactBody, RedactsWhatItShould) {
  // Not only the same as the document path: what that path does is what is wanted here.
  auto engine = *kelp_engine::Engine::builder().build();
  const ScopeId scope = ScopeId::profile("s");
  const ApiPolicy policy(true);
  auto r = engine->redact_body(
      scope, R"({"id":"x@example.com","content":"to ann.lee@example.com","input":{"bob@example.org":1}})", policy);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, R"({"id":"x@example.com","content":"to [EMAIL_1]","input":{"[EMAIL_2]":1}})");
  EXPECT_EQ(r->report.redacted, 2u);

  auto bad = engine->redact_body(scope, "{\"a\":", policy);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(std::holds_alternative<std::string>(bad.error()));
}

// A body its caller read into a tape already is walked from that tape rather than read again, but
// only a tape of the body's very bytes: one of a copy, of a longer view of the same bytes, or of a
// reading that was refused or left to the parser has the body read anew. Every way gives what
// reading the body gives.
TEST(RedactBody, WalksATapeOfTheBodysOwnBytesAndReadsAnyOtherAnew) {
  const ApiPolicy policy(true);
  const std::string body = R"({"content":"to ann.lee@example.com","input":{"bob@example.org":[1,"x"]}})";
  const std::string copy = body;
  const std::string longer = body + "  ";
  const std::string unsure = R"({"content":"ann.lee@example.com","content":"bob@example.org"})";
  const std::string invalid = R"({"content":"ann.lee@example.com",)";
  struct Case {
    const char* name;
    std::string_view read;  // what the tape read
    std::string_view body;  // what is redacted
    std::uint64_t reads;    // tape readings while it is redacted
  };
  const std::vector<Case> cases = {
      {"the body's own bytes", body, body, 0},
      {"a copy of them", copy, body, 1},
      {"a longer view of them", longer, std::string_view(longer).substr(0, body.size()), 1},
      {"a reading left to the parser", unsure, unsure, 1},
      {"a refused reading", invalid, invalid, 1},
  };
  const ScopeId scope = ScopeId::profile("s");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = *Engine::builder().build();
    auto given = *Engine::builder().build();
    const auto want = plain->redact_body(scope, c.body, policy);
    JsonTape tape;
    (void)tape.read(c.read);
    const std::uint64_t before = JsonTape::reads();
    const auto got = given->redact_body(scope, c.body, policy, std::move(tape));
    EXPECT_EQ(JsonTape::reads() - before, c.reads);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(got->text, want->text);
      EXPECT_EQ(got->report.redacted, want->report.redacted);
    } else {
      EXPECT_EQ(got.error().index(), want.error().index());
      if (const auto* message = std::get_if<std::string>(&want.error())) {
        EXPECT_EQ(std::get<std::string>(got.error()), *message);
      }
    }
  }
}

TEST(JsonTape, AcceptsWhatTheParserAccepts) {
  struct Case {
    std::string text;
    TapeRead want;
  };
  const std::vector<Case> cases = {
      {R"({"a":[1,-0.5e+3,"x\"y",true,null,{}]})", TapeRead::ok},
      {" [ ] ", TapeRead::ok},
      {R"("\ud83d\ude00")", TapeRead::ok},
      {R"([1,])", TapeRead::invalid},
      {R"({"a" 1})", TapeRead::invalid},
      {R"([01])", TapeRead::invalid},
      {R"([1.])", TapeRead::invalid},
      {R"([.5])", TapeRead::invalid},
      {R"(["a\x"])", TapeRead::invalid},
      {"[\"\x01\"]", TapeRead::invalid},
      {"[\"\xc0\xaf\"]", TapeRead::invalid},
      {"[\"\xed\xa0\x80\"]", TapeRead::invalid},
      {R"([1] [2])", TapeRead::invalid},
      {R"([tru])", TapeRead::invalid},
      {"", TapeRead::invalid},
      {R"(["\ud800"])", TapeRead::unsure},
      {R"([1e12345])", TapeRead::unsure},
      {R"({"a":1,"b":{"a":2},"\u0061":3})", TapeRead::unsure},
  };
  JsonTape tape;
  for (const Case& c : cases) {
    EXPECT_EQ(tape.read(c.text), c.want) << c.text;
    const bool parses = static_cast<bool>(kelp_text::json::parse(c.text));
    if (c.want == TapeRead::ok) {
      EXPECT_TRUE(parses) << c.text;
    }
    if (c.want == TapeRead::invalid) {
      EXPECT_FALSE(parses) << c.text;
    }
  }
}

TEST(JsonTape, KnowsEveryValuesBytes) {
  const std::string text = R"( {"k\n":[1, "two"], "e": {} } )";
  JsonTape tape;
  ASSERT_EQ(tape.read(text), TapeRead::ok);
  ASSERT_EQ(tape.size(), 5u);
  EXPECT_EQ(tape.bytes(tape[0].start, tape[0].end), R"({"k\n":[1, "two"], "e": {} })");
  EXPECT_EQ(tape[0].count, 2u);
  EXPECT_EQ(tape.bytes(tape[1].key_start, tape[1].key_end), R"("k\n")");
  EXPECT_TRUE(tape[1].key_escaped);
  EXPECT_EQ(tape[1].next, 4u);
  EXPECT_EQ(tape.bytes(tape[3].start, tape[3].end), R"("two")");
  EXPECT_EQ(tape[4].tok, TapeTok::object);
  EXPECT_EQ(tape[4].next, 5u);
}

// Whether a string's escapes are all as json_escape writes them, its member name's likewise.
TEST(JsonTape, KnowsWhichStringsAreEscapedAsWritten) {
  struct Case {
    std::string literal;
    bool want;
  };
  const std::vector<Case> cases = {
      {R"("plain")", true},
      {R"("q\" s\\ n\n r\r t\t b\b f\f")", true},
      {R"("\u0000 \u001f \u000b")", true},
      {R"("a\/b")", false},
      {R"("caf\u00e9")", false},
      {R"("\u001F")", false},
      {R"("\u000a")", false},
      {R"("\u0022")", false},
      {R"("\u0041")", false},
      {R"("\ud83d\ude00")", false},
  };
  JsonTape tape;
  for (const Case& c : cases) {
    const std::string text = "{" + c.literal + ":[" + c.literal + "]}";
    ASSERT_EQ(tape.read(text), TapeRead::ok) << c.literal;
    EXPECT_EQ(tape[1].key_as_written, c.want) << c.literal;
    EXPECT_EQ(tape[2].as_written, c.want) << c.literal;
  }
}

// Strings are read sixteen bytes a step, escapes passed over inside a step: each escape at every
// place in and around two steps gives the string's end, whether it is escaped and as written.
TEST(JsonTape, ReadsEachEscapeWhereverItStands) {
  struct Case {
    std::string escape;
    bool as_written;
  };
  const std::vector<Case> cases = {{R"(\")", true},      {R"(\\)", true},      {R"(\n)", true},
                                   {R"(\b)", true},      {R"(\/)", false},     {R"(\u0001)", true},
                                   {R"(\u0041)", false}, {R"(\\\")", true}};
  JsonTape tape;
  for (const Case& c : cases) {
    for (std::size_t at = 0; at < 40; ++at) {
      const std::string literal = "\"" + std::string(at, 'x') + c.escape + std::string(39 - at, 'y') + "\"";
      const std::string text = "[" + literal + ",1]";
      SCOPED_TRACE(literal);
      ASSERT_EQ(tape.read(text), TapeRead::ok);
      EXPECT_EQ(tape.bytes(tape[1].start, tape[1].end), literal);
      EXPECT_TRUE(tape[1].escaped);
      EXPECT_EQ(tape[1].as_written, c.as_written);
      EXPECT_EQ(tape[2].tok, TapeTok::number);
    }
  }
  // A backslash that ends a step with its escape in the next, and one the text ends on.
  EXPECT_EQ(tape.read("[\"" + std::string(15, 'x') + "\\\"\"]"), TapeRead::ok);
  EXPECT_EQ(tape.read("[\"" + std::string(15, 'x') + "\\"), TapeRead::invalid);
  EXPECT_EQ(tape.read("[\"" + std::string(30, 'x') + "\\q" + std::string(20, 'y') + "\"]"), TapeRead::invalid);
}

}  // namespace
}  // namespace kelp_engine
