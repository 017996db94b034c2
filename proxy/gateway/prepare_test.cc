#include "proxy/gateway/prepare.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "adapters/adapter.h"
#include "proxy/core/core.h"
#include "proxy/core/core_test_fixture.h"
#include "testing/capture_log.h"
#include "text/json.h"

namespace kelp_proxy::handler {
namespace {

namespace bj = boost::json;
using kelp_adapters::route;
using kelp_config::Mode;
using kelp_engine::ScopeId;
using test_support::CoreFixture;

const kelp_adapters::Adapter& kMessages = route(false, "v1/messages");
const kelp_adapters::Adapter& kChat = route(true, "v1/chat/completions");
const kelp_adapters::Adapter& kResponses = route(true, "v1/responses");

bj::value json(std::string_view text) { return kelp_text::json::parse(text).value(); }

TEST(IsJson, TheJsonMediaTypeInAnyCaseWithOrWithoutParameters) {
  struct Case {
    std::optional<std::string> type;
    bool json;
  };
  const Case cases[] = {
      {"application/json", true},       {"application/json; charset=utf-8", true},
      {"Application/JSON", true},       {"APPLICATION/JSON;charset=UTF-8", true},
      {"application/vnd.api+json", false}, {"text/plain", false},
      {"application/jso", false},       {std::string("application/json\x80", 17), false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    Headers h;
    if (c.type) h.push_back({"content-type", *c.type});
    EXPECT_EQ(is_json(h), c.json) << c.type.value_or("(none)");
  }
}

struct ScopeFixture : CoreFixture {
  std::shared_ptr<Core> core = start();
  ScopeId conv(std::string_view id) { return core->vault->conversation_scope(id); }
};

TEST(ChooseScope, ProfileScopeIsTheDefaultWhateverTheRequestSays) {
  ScopeFixture f;
  bj::value doc = json(R"({"prompt_cache_key":"k","previous_response_id":"resp_1"})");
  EXPECT_EQ(choose_scope(*f.core, kelp_config::Scope::profile, kResponses, &doc, "v1/responses/resp_2",
                         {{"thread-id", "t"}}),
            ScopeId::profile("default"));
}

TEST(ChooseScope, ConversationRulesInOrder) {
  ScopeFixture f;
  const auto conv = kelp_config::Scope::conversation;
  ASSERT_TRUE(f.core->vault->bind_scope("resp_bound", f.conv("bound")));
  bj::value cont = json(R"({"previous_response_id":"resp_bound","prompt_cache_key":"k"})");
  bj::value key = json(R"({"prompt_cache_key":"  k  "})");
  bj::value blank_key = json(R"({"prompt_cache_key":"   "})");
  bj::value none = json(R"({"messages":[]})");

  // A continued response wins over a thread-id; only for the Responses adapter.
  EXPECT_EQ(choose_scope(*f.core, conv, kResponses, &cont, "v1/responses", {{"thread-id", "t"}}), f.conv("bound"));
  EXPECT_EQ(choose_scope(*f.core, conv, kChat, &cont, "v1/chat/completions", {{"thread-id", "t"}}), f.conv("t"));
  // The id in the path, with or without a leading slash and a further segment.
  for (std::string_view path : {"v1/responses/resp_bound", "/v1/responses/resp_bound/input_items"})
    EXPECT_EQ(choose_scope(*f.core, conv, kResponses, nullptr, path, {}), f.conv("bound")) << path;
  EXPECT_EQ(choose_scope(*f.core, conv, kResponses, nullptr, "v1/responses", {}), ScopeId::profile("default"));
  // thread-id trimmed; blank or not visible ASCII falls through to the body's key.
  EXPECT_EQ(choose_scope(*f.core, conv, kChat, &key, "p", {{"thread-id", "  word  "}}), f.conv("word"));
  EXPECT_EQ(choose_scope(*f.core, conv, kChat, &key, "p", {{"thread-id", "   "}}), f.conv("k"));
  EXPECT_EQ(choose_scope(*f.core, conv, kChat, &key, "p", {{"thread-id", "w\xc3\xa4"}}), f.conv("k"));
  EXPECT_EQ(choose_scope(*f.core, conv, kChat, &blank_key, "p", {}), ScopeId::profile("default"));
  EXPECT_EQ(choose_scope(*f.core, conv, kChat, &none, "p", {}), ScopeId::profile("default"));
}

struct PrepareFixture : CoreFixture {
  std::shared_ptr<Core> core;
  kelp_config::Settings settings = CoreFixture::settings();
  ActivityRecord record = ActivityRecord::make("anthropic", "anthropic_messages", "redact");

  explicit PrepareFixture(bool ner = false, std::vector<kelp_engine::RegexRule> regex = {}) {
    kelp_engine::RulesFile rules = kelp_config::default_rules();
    rules.detectors.ner.enabled = ner;
    rules.regex = std::move(regex);
    auto c = Core::start(paths, test_support::config_of(settings, rules), options());
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (c) core = *c;
  }

  kelp::expected<std::string, Refusal> prepare(Mode mode, std::optional<std::string> body) {
    std::optional<bj::value> doc;
    if (body) doc = json(*body);
    return prepare_body(*core, settings, kMessages, mode, ScopeId::profile("default"), doc ? &*doc : nullptr,
                        body.value_or("raw bytes"), record);
  }
};

constexpr std::string_view kMail = R"({ "messages": [ {"role":"user","content":"mail ann@example.com"} ] })";

TEST(PrepareBody, ModeOffPassesTheBytes) {
  PrepareFixture f;
  EXPECT_EQ(f.prepare(Mode::off, std::nullopt).value(), "raw bytes");
  EXPECT_EQ(f.record.outcome, Outcome::passed);
}

TEST(PrepareBody, AuditScansAndSendsTheClientsBytes) {
  PrepareFixture f;
  EXPECT_EQ(f.prepare(Mode::audit, std::string(kMail)).value(), kMail);
  EXPECT_EQ(f.record.outcome, Outcome::audited);
  EXPECT_EQ(f.record.redacted, (KindCounts{{"EMAIL", 1}}));
  f.record.outcome = Outcome::warned;
  f.prepare(Mode::audit, std::string(kMail));
  EXPECT_EQ(f.record.outcome, Outcome::warned);
}

TEST(PrepareBody, RedactKeepsTheClientsBytesAndAddsTheNoteOnlyWhenSomethingWasFound) {
  PrepareFixture f;
  f.settings.behavior.explain_placeholders = true;
  auto none = f.prepare(Mode::redact, R"({ "messages": [ {"role":"user","content":"hello"} ] })");
  EXPECT_EQ(none.value(), R"({ "messages": [ {"role":"user","content":"hello"} ] })");
  EXPECT_EQ(f.record.redacted, KindCounts{});

  auto found = f.prepare(Mode::redact, std::string(kMail));
  bj::value sent = json(found.value());
  EXPECT_EQ(sent.at("messages").at(0).at("content"), "mail [EMAIL_1]");
  ASSERT_TRUE(sent.as_object().contains("system"));
  EXPECT_NE(kelp_text::json::write(sent.at("system")).find("[EMAIL_1]"), std::string::npos);
  EXPECT_EQ(f.record.redacted, (KindCounts{{"EMAIL", 1}}));
  EXPECT_EQ(f.record.outcome, Outcome::sent);
  EXPECT_EQ(f.prepare(Mode::redact, std::nullopt).value(), "raw bytes");
}

// Only the redacted strings change on the way out: numbers a parser would rewrite ("1E2", an
// integer past 64 bits, a number no double holds) reach the provider as the client wrote them.
TEST(PrepareBody, EverythingButTheRedactedStringsGoesOutByteForByte) {
  PrepareFixture f;
  const std::string body =
      R"({"max_tokens": 1E2, "metadata": {"n": 123456789012345678901234567890, "z": 0E451},)"
      R"( "messages": [ {"role":"user","content":"mail ann@example.com"} ]})";
  EXPECT_EQ(f.prepare(Mode::redact, body).value(),
            R"({"max_tokens": 1E2, "metadata": {"n": 123456789012345678901234567890, "z": 0E451},)"
            R"( "messages": [ {"role":"user","content":"mail [EMAIL_1]"} ]})");
}

// A body is redacted from its bytes unless documents were read into its document (or a note is to
// be added): both ways must send the same bytes and fill the record alike, on cores of their own.
TEST(PrepareBody, TheBytesAndTheDocumentGiveTheSameBodyAndRecord) {
  const std::vector<std::string> bodies = {
      std::string(kMail),
      R"({"model":"m","system":"mail ann.lee@example.com","messages":[{"role":"user","content":[)"
      R"({"type":"text","text":"call +1 415 555 2671, IBAN DE89 3704 0044 0532 0130 00"},)"
      R"({"type":"tool_use","id":"t1","name":"send","input":{"to":"carl@example.com","n":4111111111111111}},)"
      R"({"type":"tool_result","tool_use_id":"t1","content":"{\"rows\":[{\"mail\":\"gus@example.com\"}]}"}]}]})",
      R"({"model":"gpt","user":"ivy@example.com","messages":[{"role":"user","content":"card 4111 1111 1111 1111"},)"
      R"({"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"send",)"
      R"("arguments":"{\"to\":\"kim@example.com\"}"}}]},)"
      R"({"role":"tool","tool_call_id":"c","content":"sent\nlog: {\"to\": \"max@example.com\"}"}]})",
      R"({"model":"o","instructions":"reply to ned@example.com","input":[{"role":"user","content":[)"
      R"({"type":"input_text","text":"ssn 123-45-6789"}]},{"type":"function_call_output","call_id":"f",)"
      R"("output":"paid \u0070at@example.com"}]})",
      "{\n  \"messages\": [ { \"role\" : \"user\", \"content\" : \"[EMAIL_2] and quinn\\u0040example.com\\n\\t\\\"q\\\"\" } ],"
      "\n  \"max_tokens\": 1E2, \"password\": \"hunter2hunter2\"\n}",
      R"({"messages":[{"role":"user","content":"nothing to see"}]})",
  };
  PrepareFixture pass, document;
  document.record.documents = 1;
  std::size_t redacted = 0;
  for (const kelp_adapters::Adapter* adapter : {&kMessages, &kChat, &kResponses}) {
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      const std::string& body = bodies[i];
      // Each body in a scope of its own, so that both cores number its values from one.
      const ScopeId scope = ScopeId::profile(std::string(adapter->name()) + std::to_string(i));
      auto run = [&](PrepareFixture& f) {
        f.record.redacted.clear();
        bj::value doc = json(body);
        return prepare_body(*f.core, f.settings, *adapter, Mode::redact, scope, &doc, body, f.record);
      };
      const auto by_pass = run(pass), by_document = run(document);
      ASSERT_TRUE(by_pass && by_document) << adapter->name() << "\n" << body;
      EXPECT_EQ(*by_pass, *by_document) << adapter->name();
      EXPECT_EQ(pass.record.redacted, document.record.redacted) << adapter->name() << "\n" << body;
      EXPECT_EQ(pass.record.outcome, document.record.outcome);
      EXPECT_EQ(pass.record.error, document.record.error);
      redacted += pass.record.redacted.size();
    }
  }
  EXPECT_GT(redacted, 10u);
}

TEST(PrepareBody, NameDetectionWithoutAModelRefusesOrForwardsByFailClosed) {
  PrepareFixture f(true);
  kelp_testing::CaptureLog log;
  auto refused = f.prepare(Mode::redact, std::string(kMail));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "ner_unavailable");
  EXPECT_EQ(refused.error().status, 500);
  EXPECT_EQ(refused.error().message,
            "name detection is turned on but its model is not installed; download it on the Rules screen or turn name "
            "detection off. The request was not sent.");
  EXPECT_EQ(log.count("error redaction failed; request blocked"), 1u);

  f.settings.behavior.fail_closed = false;
  auto forwarded = f.prepare(Mode::redact, std::string(kMail));
  EXPECT_EQ(forwarded.value(), kMail);
  EXPECT_EQ(f.record.outcome, Outcome::warned);
  EXPECT_EQ(f.record.error, "redaction_failed_forwarded");
  EXPECT_EQ(log.count("forwarding unredacted because fail_closed is off"), 1u);
}

// A user's rule that runs out of its budget leaves part of the body unsearched, where a value may
// still be in clear: fail-closed refuses, and otherwise the request goes out marked as warned.
TEST(PrepareBody, ARuleThatCouldNotSearchPartOfTheBodyRefusesOrWarnsByFailClosed) {
  PrepareFixture f(false, {{"slow", "SLOW", "(a+)+$"}});
  const std::string body =
      R"({"messages":[{"role":"user","content":"mail ann@example.com )" + std::string(5000, 'a') + R"(!"}]})";
  kelp_testing::CaptureLog log;
  auto refused = f.prepare(Mode::redact, body);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "redaction_failed");
  EXPECT_EQ(refused.error().status, 500);
  EXPECT_EQ(log.count("could not search part of the request; request blocked"), 1u);

  f.settings.behavior.fail_closed = false;
  auto forwarded = f.prepare(Mode::redact, body);
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->find("ann@example.com"), std::string::npos) << *forwarded;
  EXPECT_EQ(f.record.outcome, Outcome::warned);
  EXPECT_EQ(f.record.error, "redaction_failed_forwarded");
}

}  // namespace
}  // namespace kelp_proxy::handler
