#include "engine/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "text/json.h"
#include "engine/engine_steps.h"
#include "engine/test_rules.h"

namespace json = kelp_text::json;

namespace bj = boost::json;
using namespace kelp_engine;
using kelp_engine::testing::CountingVault;
using kelp_engine::testing::RecordingRecorder;
using kelp_engine::testing::TestRules;

namespace {

class EngineTest : public ::testing::Test {
 protected:
  void build(const TestRules& setup = {}, std::size_t cache_budget = 1 << 20) {
    rules = setup.compile();
    engine = *Engine::builder().compiled_rules(rules).vault(vault).recorder(recorder).cache_budget(cache_budget).build();
  }
  std::string redact(std::string_view text, const ScopeId& scope = kScope) {
    auto r = engine->redact_text(scope, text);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? r->text : std::string();
  }
  std::string restore(std::string_view text) { return engine->restore_text(kScope, text).text; }

  inline static const ScopeId kScope = ScopeId::profile("default");
  std::shared_ptr<CountingVault> vault = std::make_shared<CountingVault>();
  std::shared_ptr<RecordingRecorder> recorder = std::make_shared<RecordingRecorder>();
  std::shared_ptr<const CompiledRules> rules;
  std::shared_ptr<Engine> engine;
};

}  // namespace

TEST(Report, Merge) {
  Report a;
  a.redacted = 1;
  a.kinds["PHONE"] = 1;
  a.restored = 2;
  Report b;
  b.redacted = 2;
  b.kinds["EMAIL"] = 2;
  b.unresolved = 3;
  b.unsearched = 4;
  a.merge(b);
  EXPECT_EQ(a.redacted, 3u);
  EXPECT_EQ(a.kinds, (std::map<std::string, std::size_t, std::less<>>{{"EMAIL", 2}, {"PHONE", 1}}));
  EXPECT_EQ(a.restored, 2u);
  EXPECT_EQ(a.unresolved, 3u);
  EXPECT_EQ(a.unsearched, 4u);
}

TEST(EngineError, Messages) {
  EXPECT_EQ(Error::no_model().message(), "name detection is on, but no name-detection model was given");
  EXPECT_EQ(Error::recognizer({"model gone"}).message(), "name detection failed: model gone");
  const Error full = Error::vault({VaultError::Kind::unavailable, "disk full"});
  EXPECT_EQ(full.message(), "vault: disk full");
  EXPECT_EQ(full.vault_kind(), VaultError::Kind::unavailable);
  EXPECT_EQ(Error::internal("lost").message(), "internal error: lost");
}

TEST_F(EngineTest, SameValueSamePlaceholderOneVaultCall) {
  build();
  auto r = engine->redact_text(kScope, "mail ann@example.com, again ann@example.com; bob@example.org");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "mail [EMAIL_1], again [EMAIL_1]; [EMAIL_2]");
  EXPECT_EQ(r->report.redacted, 3u);
  EXPECT_EQ(r->report.kinds.at("EMAIL"), 3u);
  EXPECT_EQ(vault->creates, 2);
  ASSERT_EQ(r->matches.size(), 3u);
  EXPECT_EQ(r->matches[0].start, 5u);  // offsets into the original text
  EXPECT_EQ(r->matches[0].end, 20u);
  EXPECT_EQ(recorder->lines(), (std::vector<std::string>{"EMAIL ann@example.com [EMAIL_1] x2",
                                                         "EMAIL bob@example.org [EMAIL_2] x1"}));
}

// JSON standing in a text is read as JSON wherever a text is redacted, as in a request body's
// strings: a value written with escapes is found, and the JSON is written back over its own text.
TEST_F(EngineTest, JsonInATextIsReadAsJson) {
  struct Case {
    std::string name, text, want;
    std::size_t first_match;  // where the first finding stands in the text
  };
  const Case cases[] = {
      {"escaped value in pasted JSON", R"(The API returned {"owner":"lena.koch\u0040beispiel.de"})",
       R"(The API returned {"owner":"[EMAIL_1]"})", std::string::npos},
      {"the whole text is JSON", "{\"to\": \"ann\\u0040example.com\",\n \"n\": 1}", "{\"to\": \"[EMAIL_2]\",\n \"n\": 1}",
       std::string::npos},
      {"plain value in JSON", R"(log {"to":"ann@example.com"} and lena.koch@beispiel.de)",
       R"(log {"to":"[EMAIL_2]"} and [EMAIL_1])", 11},
      {"brackets that are no JSON", "see [0] and {x} for ann@example.com", "see [0] and {x} for [EMAIL_2]", 20},
  };
  build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = engine->redact_text(kScope, c.text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text, c.want);
    EXPECT_EQ(r->report.redacted, 1u + (c.name == "plain value in JSON"));
    if (c.first_match != std::string::npos) {
      ASSERT_FALSE(r->matches.empty());
      EXPECT_EQ(r->matches[0].start, c.first_match);
    }
  }
}

TEST_F(EngineTest, SamePlaceholderAcrossCallsTextAndJson) {
  build();
  EXPECT_EQ(redact("to ann@example.com"), "to [EMAIL_1]");
  EXPECT_EQ(redact("from bob@example.com"), "from [EMAIL_2]");
  bj::value doc = bj::parse(R"({"a":"ann@example.com","b":["x bob@example.com"]})");
  ASSERT_TRUE(engine->redact_json(kScope, doc, walk_all()));
  EXPECT_EQ(json::write(doc), R"({"a":"[EMAIL_1]","b":["x [EMAIL_2]"]})");
  // another scope numbers on its own
  EXPECT_EQ(redact("x bob@example.com", ScopeId::profile("other")), "x [EMAIL_1]");
}

TEST_F(EngineTest, PastedPlaceholderKeepsItsNumber) {
  build();
  // Unknown in this scope: reserved, and a new value gets a later number.
  EXPECT_EQ(redact("see [EMAIL_1] and [EMAIL_1] and ann@example.com"), "see [EMAIL_1] and [EMAIL_1] and [EMAIL_2]");
  EXPECT_EQ(vault->reserves, 1);
  EXPECT_EQ(vault->lookups, 1);  // once per distinct placeholder
  // Known: nothing reserved, the placeholder stays.
  EXPECT_EQ(redact("again [EMAIL_2] [BOGUS_KIND_9]"), "again [EMAIL_2] [BOGUS_KIND_9]");
  EXPECT_EQ(vault->reserves, 2);  // BOGUS_KIND 9 only
  EXPECT_EQ(restore("[EMAIL_2]"), "ann@example.com");
}

TEST_F(EngineTest, PastedLargestPlaceholderLeavesNumbersForNewValues) {
  build();
  EXPECT_EQ(redact("quoted: [EMAIL_999999999] from ann@example.com"), "quoted: [EMAIL_999999999] from [EMAIL_1]");
  EXPECT_EQ(redact("and bob@example.com"), "and [EMAIL_2]");
  EXPECT_EQ(restore("[EMAIL_999999999]"), "[EMAIL_999999999]");
}

TEST_F(EngineTest, PlaceholderShieldsItsSpanButNotItsNeighbours) {
  TestRules setup;
  setup.digits = true;
  build(setup);
  // The digit inside the placeholder is not a finding; digits touching its end are.
  EXPECT_EQ(redact("[EMAIL_1]42"), "[EMAIL_1][NUM_1]");
}

TEST_F(EngineTest, AllowlistedValueStaysInClear) {
  TestRules setup;
  setup.allowlist = {"ann@example.com"};
  build(setup);
  auto r = engine->redact_text(kScope, "ann@example.com and bob@example.com");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "ann@example.com and [EMAIL_1]");
  EXPECT_EQ(r->matches.size(), 1u);
}

// The built-in detectors on a web address that is allowed and a phone number that begins inside
// it and runs past its end: the address stays, the number does not go out in clear.
TEST(EngineAllowlist, AnAllowedAddressLetsNoOverlappingNumberOut) {
  RulesFile doc;
  doc.detectors.url.enabled = true;
  doc.allowlist = {"docs.example.com"};
  auto engine = *Engine::builder().rules(doc).build();
  auto r = engine->redact_text(ScopeId::profile("p"), "see https://docs.example.com/?q=+44 20 7946 0958&a=1 now");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text.find("7946"), std::string::npos) << r->text;
  EXPECT_NE(r->text.find("https://docs.example.com/?q="), std::string::npos) << r->text;
}

TEST_F(EngineTest, VaultFailureFailsRedactionAndRecordsNothing) {
  build();
  vault->fail_create = true;
  auto r = engine->redact_text(kScope, "ann@example.com");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "vault: injected");
  EXPECT_TRUE(recorder->lines().empty());
  vault->fail_create = false;
  vault->fail_lookup = true;
  ASSERT_FALSE(engine->redact_text(kScope, "pasted [EMAIL_4]"));
}

// A scope and kind out of numbers stays an ordinary, named outcome through the engine.
TEST_F(EngineTest, ExhaustedNumbersKeepTheirKind) {
  build();
  vault->inner.set_last_for_testing(kScope, kinds::email(), kMaxPlaceholderNumber);
  auto r = engine->redact_text(kScope, "ann@example.com");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().type(), Error::Type::vault);
  EXPECT_EQ(r.error().vault_kind(), VaultError::Kind::exhausted);
  EXPECT_EQ(r.error().message(), "vault: no placeholder numbers left for EMAIL in this scope");
}

TEST_F(EngineTest, NameDetection) {
  struct Case {
    std::string name;
    bool with_model;
    std::string text;
    std::string result;  // or the error message
  };
  const Case cases[] = {
      {"no model, no letters", false, "12 + 3 = 15 !", "12 + 3 = 15 !"},
      {"no model, a letter", false, "12 a", "name detection is on, but no name-detection model was given"},
      {"no model, a letter of another script", false, "12 \xC3\xA9", "name detection is on, but no name-detection model was given"},
      {"model", true, "Ann met Bob in Paris.", "[PERSON_1] met Bob in Paris."},
      {"model fails", true, "fail now", "name detection failed: model broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRules setup;
    setup.ner = true;
    if (c.with_model) setup.recognizer = std::make_shared<kelp_engine::testing::FixedRecognizer>();
    build(setup);
    auto r = engine->redact_text(kScope, c.text);
    EXPECT_EQ(r ? r->text : r.error().message(), c.result);
  }
}

TEST_F(EngineTest, Restore) {
  build();
  ASSERT_EQ(redact("ann@example.com"), "[EMAIL_1]");
  for (int i = 2; i <= 10; ++i) redact("u" + std::to_string(i) + "@example.com");  // EMAIL_2 .. EMAIL_10
  struct Case {
    std::string text, result;
    std::size_t restored, unresolved;
  };
  const Case cases[] = {
      {"hi [EMAIL_1]!", "hi ann@example.com!", 1, 0},
      {"[EMAIL_10]", "u10@example.com", 1, 0},  // never [EMAIL_1] followed by "0]"
      {"[EMAIL_11]", "[EMAIL_11]", 0, 1},
      {"[EMAIL_1][EMAIL_1]", "ann@example.comann@example.com", 2, 0},
      {"[EMAIL_001]", "ann@example.com", 1, 0},
      {"[email_1]", "[email_1]", 0, 0},  // not a placeholder without fuzzy restore
      {"[PHONE_1]", "[PHONE_1]", 0, 1},
      {"no placeholders", "no placeholders", 0, 0},
      {"bad \xFF [EMAIL_1] \xC3", "bad \xFF ann@example.com \xC3", 1, 0},  // invalid bytes pass through
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Restored r = engine->restore_text(kScope, c.text);
    EXPECT_EQ(r.text, c.result);
    EXPECT_EQ(r.report.restored, c.restored);
    EXPECT_EQ(r.report.unresolved, c.unresolved);
    EXPECT_EQ(r.report.redacted, 0u);
  }
  EXPECT_EQ(vault->creates, 10);  // restoration never writes
}

TEST_F(EngineTest, FuzzyRestore) {
  TestRules setup;
  setup.fuzzy = true;
  build(setup);
  ASSERT_EQ(redact("ann@example.com"), "[EMAIL_1]");
  struct Case {
    std::optional<char32_t> before;
    std::string text, result;
    std::size_t restored, unresolved;
  };
  const Case cases[] = {
      {std::nullopt, "[ email 1 ]", "ann@example.com", 1, 0},
      {std::nullopt, "write to EMAIL_1 now", "write to ann@example.com now", 1, 0},
      {U'a', "EMAIL_1 now", "EMAIL_1 now", 0, 0},  // a letter stood before it
      {U' ', "EMAIL_1 now", "ann@example.com now", 1, 0},
      {std::nullopt, "[Email-7]", "[Email-7]", 0, 0},  // altered and unknown: not counted
      {std::nullopt, "[EMAIL_7]", "[EMAIL_7]", 0, 1},  // exact and unknown: counted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Restored r = engine->restore_after(kScope, c.before, c.text);
    EXPECT_EQ(r.text, c.result);
    EXPECT_EQ(r.report.restored, c.restored);
    EXPECT_EQ(r.report.unresolved, c.unresolved);
  }
}

TEST_F(EngineTest, VaultFailureDuringRestoreLeavesThePlaceholder) {
  build();
  ASSERT_EQ(redact("ann@example.com"), "[EMAIL_1]");
  vault->fail_lookup = true;
  const Restored r = engine->restore_text(kScope, "to [EMAIL_1].");
  EXPECT_EQ(r.text, "to [EMAIL_1].");
  EXPECT_EQ(r.report.restored, 0u);
  EXPECT_EQ(r.report.unresolved, 1u);
}

TEST_F(EngineTest, InvalidUtf8IsScannedSafelyAndKeptAsItWas) {
  build();
  const std::string text = "\xFF\xFE ann@example.com \xE2\x82 tail \xC3";
  auto r = engine->redact_text(kScope, text);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "\xFF\xFE [EMAIL_1] \xE2\x82 tail \xC3");
  auto m = engine->scan(text);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ(text.substr((*m)[0].start, (*m)[0].end - (*m)[0].start), "ann@example.com");
}

TEST_F(EngineTest, ScanFindsWithoutNumbering) {
  build();
  auto m = engine->scan("ann@example.com [EMAIL_3] bob@example.com");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(vault->creates + vault->lookups + vault->reserves, 0);
  EXPECT_TRUE(recorder->lines().empty());
}

TEST_F(EngineTest, ScanCacheServesLongTexts) {
  struct Case {
    std::string name;
    std::size_t budget;
    std::size_t length;
    int scans;  // after redacting the same text three times
  };
  const Case cases[] = {
      {"one byte short: never cached", 1 << 20, kMinCachedText - 1, 3},
      {"at the threshold: scanned once", 1 << 20, kMinCachedText, 1},
      {"budget 0: never cached", 0, 4096, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRules setup;
    setup.count_scans = std::make_shared<std::atomic<int>>(0);
    build(setup, c.budget);
    std::string text = "ann@example.com ";
    text.resize(c.length, 'x');
    for (int i = 0; i < 3; ++i) EXPECT_EQ(redact(text).substr(0, 9), "[EMAIL_1]");
    EXPECT_EQ(setup.count_scans->load(), c.scans);
  }
}

TEST_F(EngineTest, SetRulesEmptiesTheCacheAndKeepsRunningCallsOnTheirSnapshot) {
  TestRules setup;
  setup.count_scans = std::make_shared<std::atomic<int>>(0);
  build(setup);
  const std::string text = "ann@example.com " + std::string(300, 'x');
  redact(text);
  redact(text);
  EXPECT_EQ(setup.count_scans->load(), 1);
  const auto before = engine->rules();
  TestRules digits = setup;
  digits.digits = true;
  engine->set_rules(digits.compile());
  EXPECT_NE(engine->rules(), before);
  EXPECT_EQ(EngineSteps::cache(*engine).size(), 0u);
  redact(text);
  EXPECT_EQ(setup.count_scans->load(), 2);
  // A call that took the old snapshot keeps using it.
  Pass pass;
  auto step = EngineSteps::redact_with(*engine, *before, kScope, "ann@example.com 42", pass);
  ASSERT_TRUE(step);
  EXPECT_EQ(*step->text, "[EMAIL_1] 42");
  EXPECT_EQ(redact("ann@example.com 42"), "[EMAIL_1] [NUM_1]");
}

// ---- JSON ----

namespace {

// Leaves "id" and "model" alone, reads "arguments" as JSON text.
class ChatPolicy final : public KeyPolicy {
 public:
  KeyAction action(const bj::object&, std::string_view key) const override {
    if (key == "id" || key == "model") return KeyAction::skip;
    if (key == "arguments") return KeyAction::json;
    return KeyAction::walk;
  }
};

}  // namespace

TEST_F(EngineTest, RedactJson) {
  build();
  struct Case {
    std::string name, doc, result;
    std::size_t redacted;
  };
  const Case cases[] = {
      {"names, numbers, booleans and null untouched",
       R"({"ann@example.com":"ann@example.com","n":12345678901234567890,"f":0.1,"b":true,"z":null})",
       R"({"ann@example.com":"[EMAIL_1]","n":12345678901234567890,"f":0.1,"b":true,"z":null})", 1},
      {"skipped members untouched", R"({"id":"ann@example.com","model":["bob@example.com"],"content":"bob@example.com"})",
       R"({"id":"ann@example.com","model":["bob@example.com"],"content":"[EMAIL_2]"})", 1},
      {"top-level string", R"("ann@example.com")", R"("[EMAIL_1]")", 1},
      {"JSON text with a finding changes only there",
       R"({"arguments":"{\n  \"to\": \"ann@example.com\",\n  \"n\": 1.50\n}"})",
       R"({"arguments":"{\n  \"to\": \"[EMAIL_1]\",\n  \"n\": 1.50\n}"})", 1},
      {"JSON text without a finding stays byte for byte",
       R"({"arguments":"{\n  \"id\": 123456789012345678901234567890,\n  \"x\": 1.50\n}"})",
       R"({"arguments":"{\n  \"id\": 123456789012345678901234567890,\n  \"x\": 1.50\n}"})", 0},
      {"a number as JSON text stays as written", R"({"arguments":"1.50"})", R"({"arguments":"1.50"})", 0},
      {"JSON text that is not JSON is redacted as text", R"({"arguments":"write to ann@example.com"})",
       R"({"arguments":"write to [EMAIL_1]"})", 1},
      {"json on an object walks everything", R"({"arguments":{"id":"ann@example.com"}})",
       R"({"arguments":{"id":"[EMAIL_1]"}})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bj::value doc = *json::parse(c.doc);
    auto r = engine->redact_json(kScope, doc, ChatPolicy());
    ASSERT_TRUE(r);
    EXPECT_EQ(json::write(doc), c.result);
    EXPECT_EQ(r->redacted, c.redacted);
  }
}

// A number of the user's own data is scanned as the text it is written with; found whole, it
// goes out as its placeholder in a JSON string and comes back as its text in that string. The
// numbers of the API's own structure are never touched, nor a number a value is only part of.
TEST_F(EngineTest, NumbersOfTheUsersDataAreScannedAsText) {
  TestRules digits;
  digits.digits = true;
  struct Case {
    const char* name;
    std::string body, sent, restored;
  };
  const Case cases[] = {
      {"the API's own numbers stay", R"({"max_tokens":4111111111111111,"temperature":0.5})",
       R"({"max_tokens":4111111111111111,"temperature":0.5})", R"({"max_tokens":4111111111111111,"temperature":0.5})"},
      {"a tool input's number", R"({"arguments":{"cc":4111111111111111,"f":0.5}})",
       R"({"arguments":{"cc":"[NUM_1]","f":0.5}})", R"({"arguments":{"cc":"4111111111111111","f":0.5}})"},
      {"a number in JSON text", R"({"content":"{\"cc\": 4111111111111111, \"n\": [1.5]}"})",
       R"({"content":"{\"cc\": \"[NUM_1]\", \"n\": [1.5]}"})",
       R"({"content":"{\"cc\": \"4111111111111111\", \"n\": [1.5]}"})"},
      {"numbers in JSON text inside JSON text, beside a string",
       R"({"arguments":"{\"a\": \"{\\\"b\\\": [-12, 7]}\", \"c\": \"x 99\"}"})",
       R"({"arguments":"{\"a\": \"{\\\"b\\\": [-12, \\\"[NUM_1]\\\"]}\", \"c\": \"x [NUM_2]\"}"})",
       R"({"arguments":"{\"a\": \"{\\\"b\\\": [-12, \\\"7\\\"]}\", \"c\": \"x 99\"}"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vault = std::make_shared<CountingVault>();
    build(digits);
    bj::value doc = *json::parse(c.body);
    auto scanned = engine->scan_json(doc, ChatPolicy());
    ASSERT_TRUE(scanned);
    auto redacted = engine->redact_json(kScope, doc, ChatPolicy());
    ASSERT_TRUE(redacted);
    EXPECT_EQ(scanned->redacted, redacted->redacted);  // the scan says what redaction does
    const std::string sent = json::write_over(c.body, doc);
    EXPECT_EQ(sent, c.sent);
    bj::value back = *json::parse(sent);
    (void)engine->restore_json(kScope, back, ChatPolicy());
    EXPECT_EQ(json::write_over(sent, back), c.restored);
  }
}

// JSON standing inside a text (a logged request, a status line before an answer) is walked as
// JSON text, so values its escapes hide are found; it is written back over its own bytes, and the
// text around it is redacted as text.
TEST_F(EngineTest, JsonInsideATextIsWalkedAsJsonText) {
  build();
  struct Case {
    const char* name;
    std::string text, sent, restored;
  };
  const Case cases[] = {
      {"a status line before the answer", "200\n{\"owner\": \"ivan.petrov\\u0040primer.ru\"}",
       "200\n{\"owner\": \"[EMAIL_1]\"}", "200\n{\"owner\": \"ivan.petrov@primer.ru\"}"},
      {"a logged body with JSON text inside, and a value around it",
       "bob@example.com logged: {\"body\": \"{\\\"to\\\": \\\"ann\\\\u0040example.com\\\"}\"} [end]",
       "[EMAIL_1] logged: {\"body\": \"{\\\"to\\\": \\\"[EMAIL_2]\\\"}\"} [end]",
       "bob@example.com logged: {\"body\": \"{\\\"to\\\": \\\"ann@example.com\\\"}\"} [end]"},
      {"JSON with nothing in it stays as written", "ok {\"a\": \"\\u0041\"} and [\"x\"]",
       "ok {\"a\": \"\\u0041\"} and [\"x\"]", "ok {\"a\": \"\\u0041\"} and [\"x\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vault = std::make_shared<CountingVault>();
    build();
    bj::value doc = bj::array{bj::string(c.text)};
    auto scanned = engine->scan_json(doc, walk_all());
    ASSERT_TRUE(scanned);
    auto redacted = engine->redact_json(kScope, doc, walk_all());
    ASSERT_TRUE(redacted);
    EXPECT_EQ(scanned->redacted, redacted->redacted);
    EXPECT_EQ(std::string(doc.at(0).as_string()), c.sent);
    (void)engine->restore_json(kScope, doc, walk_all());
    EXPECT_EQ(std::string(doc.at(0).as_string()), c.restored);
  }
}

TEST_F(EngineTest, JsonTextNestedTooDeepIsHandledAsText) {
  build();
  const std::string deep = std::string(200, '[') + "\"ann@example.com\"" + std::string(200, ']');
  bj::object o;
  o["arguments"] = deep;
  bj::value doc = o;
  auto r = engine->redact_json(kScope, doc, ChatPolicy());
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(doc.at("arguments").as_string()),
            std::string(200, '[') + "\"[EMAIL_1]\"" + std::string(200, ']'));
}

TEST_F(EngineTest, WhatWasNotRedactedGoesOutAsTheClientWroteIt) {
  build();
  struct Case {
    const char* name;
    std::string body, sent;
  };
  const Case cases[] = {
      {"numbers the reader cannot hold", R"({"a": "ann@example.com", "n": [0E451, 1E2, 123456789012345678901234567890]})",
       R"({"a": "[EMAIL_1]", "n": [0E451, 1E2, 123456789012345678901234567890]})"},
      {"escapes and layout of other strings",
       "{\n  \"t\": \"caf\\u00e9\",\n  \"a\": \"to ann@example.com\\n\"\n}\n",
       "{\n  \"t\": \"caf\\u00e9\",\n  \"a\": \"to [EMAIL_1]\\n\"\n}\n"},
      {"JSON text in a string, nested",
       R"(["{\"k\": 1E2, \"v\": \"{\\\"m\\\": \\\"ann@example.com\\\"}\"}"])",
       R"(["{\"k\": 1E2, \"v\": \"{\\\"m\\\": \\\"[EMAIL_1]\\\"}\"}"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bj::value doc = *json::parse(c.body);
    ASSERT_TRUE(engine->redact_json(kScope, doc, walk_all()));
    const std::string sent = json::write_over(c.body, doc);
    EXPECT_EQ(sent, c.sent);
    bj::value back = *json::parse(sent);
    (void)engine->restore_json(kScope, back, walk_all());
    EXPECT_EQ(json::write_over(c.body, back), c.body);
  }
}

TEST_F(EngineTest, RedactJsonOnePassPerDocument) {
  build();
  bj::value doc = bj::parse(R"(["ann@example.com",{"x":"ann@example.com"},"{\"y\":\"ann@example.com\"}"])");
  auto r = engine->redact_json(kScope, doc, walk_all());
  ASSERT_TRUE(r);
  EXPECT_EQ(vault->creates, 1);
  EXPECT_EQ(r->redacted, 3u);
  EXPECT_EQ(recorder->lines(), std::vector<std::string>{"EMAIL ann@example.com [EMAIL_1] x3"});
}

TEST_F(EngineTest, RedactJsonErrorWritesAndRecordsNothing) {
  build();
  const std::string body = R"(["ann@example.com","bob@example.com","{\"c\":\"carl@example.com\"}"])";
  bj::value doc = bj::parse(body);
  vault->fail_create_after = 1;
  auto r = engine->redact_json(kScope, doc, walk_all());
  ASSERT_FALSE(r);
  EXPECT_EQ(json::write(doc), body);
  EXPECT_TRUE(recorder->lines().empty());
}

// A document's new values are numbered in one vault call, in the order they are met, after every
// placeholder it holds is reserved: a vault on disk commits them together, and a new value met
// before a pasted placeholder cannot take that placeholder's number.
TEST_F(EngineTest, RedactJsonNumbersTheDocumentsNewValuesInOneCall) {
  build();
  ASSERT_TRUE(vault->inner.get_or_create(kScope, kinds::email(), "known@example.com"));
  bj::value doc = bj::parse(
      R"(["ann@example.com", {"x":"{\"y\":\"bob@example.com known@example.com\"}"}, "ann@example.com", "as in [EMAIL_2]", "carl@example.com"])");
  auto r = engine->redact_json(kScope, doc, walk_all());
  ASSERT_TRUE(r);
  EXPECT_EQ(json::write(doc),
            R"(["[EMAIL_3]",{"x":"{\"y\":\"[EMAIL_4] [EMAIL_1]\"}"},"[EMAIL_3]","as in [EMAIL_2]","[EMAIL_5]"])");
  EXPECT_EQ(vault->batches, (std::vector<std::vector<std::string>>{
                                {"EMAIL ann@example.com", "EMAIL bob@example.com", "EMAIL known@example.com",
                                 "EMAIL carl@example.com"}}));
  EXPECT_EQ(restore("[EMAIL_2]"), "[EMAIL_2]");  // reserved, never given to a value
  EXPECT_EQ(r->redacted, 5u);
}

// A member name is written as soon as it is visited (its member is renamed then), so its value
// is numbered at once, together with what was met before it: numbers still follow the document.
TEST_F(EngineTest, RedactJsonNumbersAMemberNameWithWhatCameBefore) {
  build();
  bj::value doc = bj::parse(R"(["bob@example.com", {"ann@example.com": "cid@example.com"}])");
  ASSERT_TRUE(engine->redact_json(kScope, doc, user_data()));
  EXPECT_EQ(json::write(doc), R"(["[EMAIL_1]",{"[EMAIL_2]":"[EMAIL_3]"}])");
  EXPECT_EQ(vault->batches, (std::vector<std::vector<std::string>>{{"EMAIL bob@example.com", "EMAIL ann@example.com"},
                                                                  {"EMAIL cid@example.com"}}));
}

// JSON text inside strings is read again to be written once the values are numbered: each
// string inside it, member names too, gets its placeholder wherever it stands, however deep, and
// what was not redacted keeps the bytes the client wrote.
TEST_F(EngineTest, RedactJsonWritesJsonTextInsideStringsAtAnyDepth) {
  struct Case {
    const char* body;
    const char* sent;
  };
  const Case cases[] = {
      // two levels, a number as written beside
      {R"({"x":"{\"a\":\"{\\\"b\\\":\\\"ann@example.com\\\"}\",\"n\":1E2}"})",
       R"({"x":"{\"a\":\"{\\\"b\\\":\\\"[EMAIL_1]\\\"}\",\"n\":1E2}"})"},
      // member names inside JSON text, and a string after them
      {R"(["{\"ann@example.com\": \"bob@example.com\", \"k\": [\"ann@example.com\"]}", "cid@example.com"])",
       R"(["{\"[EMAIL_1]\": \"[EMAIL_2]\", \"k\": [\"[EMAIL_1]\"]}", "[EMAIL_3]"])"},
      // JSON text with nothing in it stays as it was; the one after it is written
      {R"(["{\"a\": \"\\u0041 1E2\"}", "{ \"b\" : [ \"ann@example.com\" , 1.50 ] }"])",
       R"(["{\"a\": \"\\u0041 1E2\"}", "{ \"b\" : [ \"[EMAIL_1]\" , 1.50 ] }"])"},
      // an inner text with nothing beside an inner text with a value, in one outer text; the
      // placeholder pasted after the value is reserved before the value is numbered
      {R"(["{\"p\":\"{\\\"q\\\":1}\",\"r\":\"{\\\"s\\\":\\\"ann@example.com\\\"}\",\"t\":\"[EMAIL_9]\"}"])",
       R"(["{\"p\":\"{\\\"q\\\":1}\",\"r\":\"{\\\"s\\\":\\\"[EMAIL_10]\\\"}\",\"t\":\"[EMAIL_9]\"}"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    vault = std::make_shared<CountingVault>();
    build();
    bj::value doc = bj::parse(c.body);
    ASSERT_TRUE(engine->redact_json(kScope, doc, walk_all()));
    EXPECT_EQ(json::write_over(c.body, doc), c.sent);
  }
}

TEST(EngineJsonPieces, WhatWasFoundInAPieceOfAPieceIsWritten) {
  // The search over the whole string leaves a text between the JSON it found that holds JSON of
  // its own, found when that text is searched as a piece: what is redacted inside it must be in
  // what goes out, not only in the counts.
  const std::string body =
      R"({"content":"reques[\"bob@e [\"bob@example.xexaMple.org\"]: \"ann.lebob@e/[\"bob@example.n.lee@exathen [\"bob@e [\"aMple.orple.xexaMple.org\"]: \"ann.lee@exathen [\"bob@e [\"ahen0[\"bob@e/[\"bob@=ple.org\"]: @exaMple.g\"]:xaMple.org\"]: \"i.nlee@exathen0[\"bob@e/[\"bob@example.n.lee@exathen [\"bob@e [\"aMpl[\"aMple.org\"]: @ee [\"bob@exn [\"bob@e [\"aMple.org\"a=e@exathen [\"bob@e [\"aMple.org\"]: @ee [\"bob@exn [\"bob@e [\"aMple.org\"]: @exaMple.org\"]: \"i.nlee@exathen0[\"bob@e/[\"bob@example.n.lee@exathen [\"bob@e [\"aMple.orple.xexaMple.org\"]: \"ann.lee@exathen [\"bob@e [\"ahen0[\"bob@e/[\"bob@=ple.org\"]: @exaMple.g\"]:xaMple.org\"]: \"i.nlee@exathen0[\"bob@e/[\"bob@example.n.lee@exathen [\"bob@e [\"aMpl[\"aMple.org\"]: @ee [\"bob@exn [\"bob@e [\"aMple.org\"a=ple.org\"]: @exaMple.g\"]: @eann.leecom"})";
  auto engine = *Engine::builder().build();
  auto doc = json::parse(body);
  ASSERT_TRUE(doc);
  auto report = engine->redact_json(ScopeId::profile("default"), *doc, walk_all());
  ASSERT_TRUE(report);
  const std::string out = json::write_over(body, *doc);
  EXPECT_EQ(out.find("bob@example.n.lee"), std::string::npos) << out;
  EXPECT_EQ(report->redacted, 5u);
}

TEST_F(EngineTest, ScanJson) {
  build();
  const bj::value doc = bj::parse(
      R"({"id":"ann@example.com","content":"ann@example.com ann@example.com","arguments":"{\"to\":\"bob@example.com\"}"})");
  const bj::value copy = doc;
  auto r = engine->scan_json(doc, ChatPolicy());
  ASSERT_TRUE(r);
  EXPECT_EQ(doc, copy);
  EXPECT_EQ(r->redacted, 3u);
  EXPECT_EQ(r->kinds.at("EMAIL"), 3u);
  EXPECT_EQ(vault->creates, 0);
  EXPECT_EQ(recorder->lines(), (std::vector<std::string>{"EMAIL ann@example.com - x2", "EMAIL bob@example.com - x1"}));
}

TEST_F(EngineTest, RestoreJson) {
  build();
  (void)vault->get_or_create(kScope, kinds::email(), "say \"hi\"\\\n");
  bj::value answer = bj::parse(
      R"({"id":"[EMAIL_1]","text":"to [EMAIL_1], [EMAIL_2]","arguments":"{\"to\":\"[EMAIL_1]\"}","n":1})");
  const Report r = engine->restore_json(kScope, answer, ChatPolicy());
  EXPECT_EQ(r.restored, 2u);
  EXPECT_EQ(r.unresolved, 1u);
  EXPECT_EQ(answer.at("id"), "[EMAIL_1]");
  EXPECT_EQ(answer.at("text"), "to say \"hi\"\\\n, [EMAIL_2]");
  // Inside JSON text the value is written escaped, so the arguments stay valid JSON.
  const std::string args(answer.at("arguments").as_string());
  EXPECT_EQ(args, R"({"to":"say \"hi\"\\\n"})");
  auto parsed = json::parse(args);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at("to"), "say \"hi\"\\\n");
}

namespace {

// A memory vault that runs `on_call` once, at its first call, before answering.
class SwapOnFirstCall final : public Vault {
 public:
  kelp::expected<std::uint64_t, VaultError> get_or_create(const ScopeId& scope, const EntityKind& kind,
                                                          std::string_view value) override {
    first();
    return inner.get_or_create(scope, kind, value);
  }
  kelp::expected<std::optional<std::string>, VaultError> lookup(const ScopeId& scope, const EntityKind& kind,
                                                                std::uint64_t n) override {
    first();
    return inner.lookup(scope, kind, n);
  }
  kelp::expected<void, VaultError> reserve(const ScopeId& scope, const EntityKind& kind, std::uint64_t n) override {
    return inner.reserve(scope, kind, n);
  }
  void first() {
    if (auto f = std::exchange(on_call, nullptr)) f();
  }
  MemoryVault inner;
  std::function<void()> on_call;
};

}  // namespace

// Rules installed while a JSON body is being worked on do not reach its later strings: one body,
// one rule set.
TEST(EngineRulesSnapshot, ASwapDuringAJsonCallLeavesTheRestOfTheBodyOnTheOldRules) {
  auto vault = std::make_shared<SwapOnFirstCall>();
  const ScopeId scope = ScopeId::profile("default");
  ASSERT_TRUE(vault->inner.get_or_create(scope, kinds::email(), "ann@example.com"));
  auto engine = *Engine::builder().compiled_rules(TestRules().compile()).vault(vault).build();
  TestRules other;
  other.format = "<{TYPE}_{N}>";
  other.digits = true;

  vault->on_call = [&] { engine->set_rules(other.compile()); };
  bj::value answer = bj::parse(R"({"a":"[EMAIL_1]","b":"[EMAIL_1] <EMAIL_1>"})");
  const Report restored = engine->restore_json(scope, answer, walk_all());
  EXPECT_EQ(answer.at("b"), "ann@example.com <EMAIL_1>");
  EXPECT_EQ(restored.restored, 2u);

  engine->set_rules(TestRules().compile());
  vault->on_call = [&] { engine->set_rules(other.compile()); };
  bj::value request = bj::parse(R"({"a":"bob@example.com","b":"cid@example.com 42"})");
  ASSERT_TRUE(engine->redact_json(scope, request, walk_all()));
  EXPECT_EQ(request.at("b"), "[EMAIL_3] 42");
}

// What a user's rule could not search is counted in the report, the rest is redacted as usual.
TEST(EngineUnsearched, CountedInEveryReport) {
  RulesFile doc;
  Detectors& d = doc.detectors;
  d.email.enabled = d.phone.enabled = d.card.enabled = d.iban.enabled = d.secret.enabled = d.ip.enabled =
      d.url.enabled = d.natid.enabled = false;
  doc.regex.push_back(RegexRule{"slow", "NUM", "\\d{3}|(?=a{22})(a+)+[bc]"});
  auto engine = *Engine::builder().rules(doc).build();
  const ScopeId scope = ScopeId::profile("p");
  const std::string text = "555 " + std::string(22, 'a') + "! 123";

  auto r = engine->redact_text(scope, text);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "[NUM_1] " + std::string(22, 'a') + "! [NUM_2]");
  EXPECT_EQ(r->report.unsearched, 1u);

  bj::value body = bj::array{bj::string(text), bj::string(text)};
  auto scanned = engine->scan_json(body, walk_all());
  ASSERT_TRUE(scanned);
  EXPECT_EQ(scanned->unsearched, 2u);
  auto redacted = engine->redact_json(scope, body, walk_all());
  ASSERT_TRUE(redacted);
  EXPECT_EQ(redacted->unsearched, 2u);
  EXPECT_EQ(redacted->redacted, 4u);
}

TEST(EngineBuilder, CompilesItsDocumentOrFails) {
  RulesFile doc;
  doc.version = 2;
  auto bad = Engine::builder().rules(doc).build();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported rules file version 2");

  doc.version = 1;
  doc.regex.push_back(RegexRule{"ticket", "TICKET", "T-[0-9]+"});
  auto good = Engine::builder().rules(doc).placeholder_format("<{TYPE}:{N}>").build();
  ASSERT_TRUE(good);
  auto r = (*good)->redact_text(ScopeId::profile("p"), "see T-42");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "see <TICKET:1>");
  EXPECT_EQ((*good)->restore_text(ScopeId::profile("p"), "<TICKET:1>").text, "T-42");
}

TEST_F(EngineTest, ManyThreadsShareOneEngineWhileRulesChange) {
  build();
  std::vector<std::thread> threads;
  std::atomic<bool> mismatch{false};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string text = "u" + std::to_string(i % 20) + "@example.com and " + std::string(300, 'x') +
                                 " v" + std::to_string(t) + "@example.com";
        auto r = engine->redact_text(kScope, text);
        if (!r || restore(r->text) != text) mismatch = true;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) engine->set_rules(TestRules().compile());
  });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(mismatch);
}

TEST_F(EngineTest, IllFormedSequencesNeverReachADetector) {
  TestRules setup;
  setup.count_ill_formed = std::make_shared<std::atomic<int>>(0);
  build(setup);
  // Each is ill-formed: overlong, a surrogate, past U+10FFFF, truncated, a stray continuation.
  for (std::string bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5\x80", "\xE2\x82", "\x80"}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    const std::string text = "a " + bad + " ann@example.com " + bad;
    auto r = engine->redact_text(kScope, text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "a " + bad + " [EMAIL_1] " + bad);
    EXPECT_EQ(restore(r->text), text);
  }
  EXPECT_EQ(setup.count_ill_formed->load(), 0);
  // Well-formed multi-byte characters are left as they are.
  EXPECT_EQ(redact("\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 ann@example.com"), "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 [EMAIL_1]");
}

// A number of the user's data is scanned as a text that shows what goes out: a whole number
// written with a fraction or an exponent is scanned by its digits, so a card written so is found
// as it is in plain text, goes out as its placeholder and comes back as its digits in a string.
// Numbers without a finding go out as the client wrote them. The same through a text holding
// JSON, a body redacted in one pass and a parsed document.
TEST(EngineNumbers, AWholeNumberWrittenWithAFractionOrAnExponentIsScannedByItsDigits) {
  struct Case {
    std::string token;
    std::string placeholder;  // empty: the number goes out as written
    std::string restored;     // the text the placeholder comes back as (empty: not checked)
    bool digits = false;      // with a rule that finds every run of digits, else the built-in detectors
  };
  const Case cases[] = {
      {"4111111111111111", "[CARD_1]", "4111111111111111"},
      {"4111111111111111.0", "[CARD_1]", "4111111111111111"},
      {"4111111111111111e0", "[CARD_1]", "4111111111111111"},
      {"4111111111111111.00", "[CARD_1]", "4111111111111111"},
      {"41111111111111110e-1", "[CARD_1]", "4111111111111111"},
      {"4.111111111111111E+15", "[CARD_1]", "4111111111111111"},
      {"5555555555554444.0", "[CARD_1]", "5555555555554444"},
      // a phone number as digits, written with an exponent
      {"1.6502530000e10", "[NUM_1]", "16502530000", true},
      {"-1.6502530000e10", "", "", true},  // a value is only part of a negative number
      // past 2^53, the digits of the value read, whatever they come back as
      {"123456789012345679123", "[NUM_1]", "", true},
      // nothing found: as written, byte for byte
      {"-0.0", "", ""},
      {"0.0", "", ""},
      {"1.0", "", ""},
      {"-1234567.0", "", ""},
      {"1234567.5", "", ""},
      {"1.5e3", "", ""},
      {"123456789012345678901234567890", "", ""},
      {"123456789012345678901234567890", "[NUM_1]", "", true},
      {"1234875960212345679123", "[NUM_1]", "", true},
      {"1e300", "[NUM_1]", "", true},
      {"1e400", "", ""},
      {"12.50", "", "", true},
      {"0.5", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token + (c.digits ? " (digits)" : ""));
    std::shared_ptr<Engine> engine;
    if (c.digits) {
      TestRules digits;
      digits.digits = true;
      engine = *Engine::builder().compiled_rules(digits.compile()).build();
    } else {
      engine = *Engine::builder().rules(RulesFile{}).build();
    }
    const ScopeId scope = ScopeId::profile("numbers");
    const std::string out = c.placeholder.empty() ? c.token : "\"" + c.placeholder + "\"";
    const std::string back = c.placeholder.empty() ? c.token : "\"" + c.restored + "\"";

    const std::string text = "{\"card\": " + c.token + "}";
    auto redacted = engine->redact_text(scope, text);
    ASSERT_TRUE(redacted);
    EXPECT_EQ(redacted->text, "{\"card\": " + out + "}");
    if (c.placeholder.empty() || !c.restored.empty()) {
      EXPECT_EQ(engine->restore_text(scope, redacted->text).text, "{\"card\": " + back + "}");
    }

    const std::string body = "{\"arguments\":{\"card\":" + c.token + "}}";
    auto one_pass = engine->redact_body(scope, body, ChatPolicy());
    ASSERT_TRUE(one_pass);
    EXPECT_EQ(one_pass->text, "{\"arguments\":{\"card\":" + out + "}}");
    bj::value doc = *json::parse(body);
    ASSERT_TRUE(engine->redact_json(scope, doc, ChatPolicy()));
    const std::string sent = json::write_over(body, doc);
    EXPECT_EQ(sent, one_pass->text);
    bj::value restored = *json::parse(sent);
    (void)engine->restore_json(scope, restored, ChatPolicy());
    if (c.placeholder.empty() || !c.restored.empty()) {
      EXPECT_EQ(json::write_over(sent, restored), "{\"arguments\":{\"card\":" + back + "}}");
    }
  }
}
