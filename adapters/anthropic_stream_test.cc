#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapters/anthropic.h"
#include "adapters/test_support.h"

namespace {

namespace bj = boost::json;
using namespace kelp_adapters;
using kelp_adapters::anthropic::MESSAGES;
using kelp_adapters::test_support::kEmail;
using kelp_adapters::test_support::kPerson;
using kelp_adapters::test_support::parse;

class MessagesStreamTest : public test_support::StreamTest {};

// A streamed answer as the API sends it: thinking, text with a placeholder cut over three deltas,
// a tool call whose input streams as JSON pieces, a ping and the closing events.
const std::string kAnswer = R"(event: message_start
data: {"type":"message_start","message":{"id":"msg_01","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":25,"output_tokens":1}}}

event: ping
data: {"type": "ping"}

event: content_block_start
data: {"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}}

event: content_block_delta
data: {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"The user [EMAIL_1] wants"}}

event: content_block_delta
data: {"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"EqQBCgIYAhIM1gbcDa9GJwZA2b3h"}}

event: content_block_stop
data: {"type":"content_block_stop","index":0}

event: content_block_start
data: {"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}}

event: content_block_delta
data: {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Write to [EM"}}

event: content_block_delta
data: {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"AIL"}}

event: content_block_delta
data: {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"_1] today ["}}

event: content_block_stop
data: {"type":"content_block_stop","index":1}

event: content_block_start
data: {"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_01","name":"send_mail","input":{}}}

event: content_block_delta
data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":""}}

event: content_block_delta
data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"to\": \"[PERS"}}

event: content_block_delta
data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"ON_1]\", \"cc\": \"[EMAIL_1]\"}"}}

event: content_block_stop
data: {"type":"content_block_stop","index":2}

event: message_delta
data: {"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":89}}

event: message_stop
data: {"type":"message_stop"}

)";

TEST_F(MessagesStreamTest, RestoresEventByEvent) {
  auto rw = MESSAGES.stream_rewriter(ctx());
  const auto out = run(*rw, kAnswer);
  const std::string want = R"(event: message_start
data: {"type":"message_start","message":{"id":"msg_01","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":25,"output_tokens":1}}}

event: ping
data: {"type": "ping"}

event: content_block_start
data: {"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}}

event: content_block_delta
data: {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"The user [EMAIL_1] wants"}}

event: content_block_delta
data: {"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"EqQBCgIYAhIM1gbcDa9GJwZA2b3h"}}

event: content_block_stop
data: {"type":"content_block_stop","index":0}

event: content_block_start
data: {"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}}

event: content_block_delta
data: {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Write to "}}

event: content_block_delta
data: {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"alice@example.com today "}}

event: content_block_delta
data: {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"["}}

event: content_block_stop
data: {"type":"content_block_stop","index":1}

event: content_block_start
data: {"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_01","name":"send_mail","input":{}}}

event: content_block_delta
data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"to\": \""}}

event: content_block_delta
data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"Jo \\\"Q\\\" Smith\\\\Jr\\nII\", \"cc\": \"alice@example.com\"}"}}

event: content_block_stop
data: {"type":"content_block_stop","index":2}

event: message_delta
data: {"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":89}}

event: message_stop
data: {"type":"message_stop"}

)";
  EXPECT_EQ(wire(out), want);
  EXPECT_EQ(rw->unknown_events(), 0u);
  EXPECT_EQ(rw->report().restored, 3u);
  EXPECT_EQ(rw->report().unresolved, 0u);

  // The streamed tool input, put together, is valid JSON holding the real values.
  std::string input;
  for (const SseEvent& e : out) {
    const auto v = parse(e.data);
    if (const auto* p = v.as_object().if_contains("delta"); p && p->as_object().if_contains("partial_json")) {
      input += std::string_view(p->at("partial_json").as_string());
    }
  }
  const auto args = kelp_text::json::parse(input);
  ASSERT_TRUE(args) << input;
  EXPECT_EQ(args->at("to").as_string(), kPerson);
  EXPECT_EQ(args->at("cc").as_string(), kEmail);
}

TEST_F(MessagesStreamTest, ToolInputUntouchedWithTheFlagOff) {
  const std::string in = R"(event: content_block_start
data: {"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_01","name":"f","input":{"a":"[EMAIL_1]"}}}

event: content_block_delta
data: {"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"to\": \"[EMAIL_1]\"}"}}

)";
  auto off = MESSAGES.stream_rewriter(ctx(false));
  EXPECT_EQ(wire(run(*off, in)), in);
  auto on = MESSAGES.stream_rewriter(ctx(true));
  const std::string restored = wire(run(*on, in));
  EXPECT_EQ(restored.find("[EMAIL_1]"), std::string::npos) << restored;
}

TEST_F(MessagesStreamTest, HeldTextIsNeverLost) {
  // Stopped mid-answer: both open blocks give back what they hold, lowest index first, before the
  // message_stop after which the client reads no more.
  const std::string in = R"(data: {"type":"content_block_start","index":3,"content_block":{"type":"text","text":""}}

data: {"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}}

data: {"type":"content_block_delta","index":3,"delta":{"type":"text_delta","text":"three [EMAIL_"}}

data: {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"[PERSON"}}

data: {"type":"message_stop"}

)";
  auto rw = MESSAGES.stream_rewriter(ctx());
  const auto out = run(*rw, in);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[2].data, R"({"type":"content_block_delta","index":3,"delta":{"type":"text_delta","text":"three "}})");
  EXPECT_EQ(out[3].to_bytes(),
            "event: content_block_delta\n"
            R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"[PERSON"}})"
            "\n\n");
  EXPECT_EQ(out[4].data, R"({"type":"content_block_delta","index":3,"delta":{"type":"text_delta","text":"[EMAIL_"}})");
  EXPECT_EQ(out[5].data, R"({"type":"message_stop"})");
  EXPECT_TRUE(rw->on_end().empty()) << "held text goes out once";
}

// Held text goes out before an event passed on unchanged, an error above all, after which the
// client reads no more; a ping carries no text and a placeholder cut around it is still restored.
TEST_F(MessagesStreamTest, HeldTextGoesOutBeforeAnEventPassedOn) {
  const std::string start = R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}

data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi [EMA"}}

)";
  auto rw = MESSAGES.stream_rewriter(ctx());
  auto out = run(*rw, start + R"(event: error
data: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}}

)");
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[2].data, R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"[EMA"}})");
  EXPECT_EQ(*out[3].event, "error");

  rw = MESSAGES.stream_rewriter(ctx());
  out = run(*rw, start + R"(event: ping
data: {"type": "ping"}

data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"IL_1]"}}

)");
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(*out[2].event, "ping");
  EXPECT_EQ(out[3].data, R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"alice@example.com"}})");
}

TEST_F(MessagesStreamTest, ABlockStartedAgainKeepsWhatTheOldOneHeld) {
  const std::string in = R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}

data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a ["}}

data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}

)";
  auto rw = MESSAGES.stream_rewriter(ctx());
  const auto out = run(*rw, in);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1].data, R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a "}})");
  EXPECT_EQ(out[2].data, R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"["}})");
  EXPECT_EQ(out[3].data, R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
}

TEST_F(MessagesStreamTest, OddEventsPassAsReceived) {
  struct Case {
    std::string event;
    std::uint64_t unknown;
  };
  const Case cases[] = {
      {"data: not json at all\n\n", 0},
      {"event: error\ndata: {\"type\": \"error\", \"error\": {\"type\": \"overloaded_error\", \"message\": \"Overloaded\"}}\n\n", 0},
      {"id: 5\ndata: {\"type\":\"message_stop\"}\n\n", 0},
      {"data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"[EMAIL_1]\"}}\n\n", 1},
      {"data: {\"type\":\"content_block_delta\",\"index\":-1,\"delta\":{\"type\":\"text_delta\",\"text\":\"x\"}}\n\n", 1},
      {"data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"brand_new_delta\"}}\n\n", 1},
      {"data: {\"type\":\"content_block_delta\",\"index\":9,\"delta\":{\"type\":\"text_delta\",\"text\":\"[EMAIL_1]\"}}\n\n", 0},
      {"data: {\"type\":\"something_new\"}\n\n", 1},
      {"data: [1,2]\n\n", 1},
      {": keep-alive\n\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    auto rw = MESSAGES.stream_rewriter(ctx());
    EXPECT_EQ(wire(run(*rw, c.event)), c.event);
    EXPECT_EQ(rw->unknown_events(), c.unknown);
  }
}

// A number that no double holds cannot be written back: the delta holding it goes on as it came,
// not with null in the number's place.
TEST_F(MessagesStreamTest, DeltaWithANumberOutOfRangePassesAsReceived) {
  const std::string start = "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
                            "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
  const std::string odd = "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
                          "\"delta\":{\"type\":\"text_delta\",\"text\":\"hi\"},\"n\":1E400}\n\n";
  auto rw = MESSAGES.stream_rewriter(ctx());
  const auto out = run(*rw, start + odd);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].to_bytes(), odd);
}

// An emoji cut between two deltas, each holding half of its surrogate pair as an escape: the
// deltas are restored like any other, in order, the halves passed on as the same escapes.
TEST_F(MessagesStreamTest, DeltasHoldingHalfASurrogatePair) {
  const auto delta = [](std::string_view text) {
    return "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
           "\"text_delta\",\"text\":\"" + std::string(text) + "\"}}\n\n";
  };
  const std::string in = "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
                         "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n" +
                         delta("Hi [EMA") + delta("IL_1] \\ud83d") + delta("\\ude00 bye") +
                         "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n";
  auto rw = MESSAGES.stream_rewriter(ctx());
  const auto out = run(*rw, in);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[1].data, R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi "}})");
  EXPECT_EQ(out[2].data,
            R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"alice@example.com \ud83d"}})");
  EXPECT_EQ(out[3].data, R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\ude00 bye"}})");
  EXPECT_EQ(rw->report().restored, 1u);
}

TEST_F(MessagesStreamTest, MessageStartIsSentCompact) {
  auto rw = MESSAGES.stream_rewriter(ctx());
  const auto out = run(*rw, "event: message_start\ndata: {\"type\": \"message_start\",\ndata:  \"message\": {\"id\": \"msg_1\", \"content\": []}}\n\n");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to_bytes(), "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"content\":[]}}\n\n");
}

TEST_F(MessagesStreamTest, RestoreArgs) {
  Report report;
  EXPECT_EQ(anthropic::restore_args(ctx(), R"({ "a": {"b": ["[EMAIL_1]"]}, "id": "[EMAIL_1]" })", report),
            R"({ "a": {"b": ["alice@example.com"]}, "id": "alice@example.com" })");
  // Restored over the model's text: the numbers beside a restored value stay as written.
  EXPECT_EQ(anthropic::restore_args(ctx(), R"({"to": "[EMAIL_1]", "n": 1E2, "w": 123456789012345678901234567890})", report),
            R"({"to": "alice@example.com", "n": 1E2, "w": 123456789012345678901234567890})");
  // Tool arguments are the user's own data: a member name that went out as a placeholder comes back.
  EXPECT_EQ(anthropic::restore_args(ctx(), R"({"roles": {"[EMAIL_1]": "admin"}})", report),
            R"({"roles": {"alice@example.com": "admin"}})");
  EXPECT_EQ(anthropic::restore_args(ctx(), R"({"who": "[PERSON_1])", report), R"({"who": "Jo \"Q\" Smith\\Jr\nII)");
  EXPECT_EQ(report.restored, 5u);
  // Nothing to restore: the text as it came, numbers the reader cannot hold exactly included.
  EXPECT_EQ(anthropic::restore_args(ctx(), test_support::kWideArgs, report), test_support::kWideArgs);
  EXPECT_EQ(anthropic::restore_args(ctx(), R"({"to": "[EMAIL_9]", "n": 1E2})", report), R"({"to": "[EMAIL_9]", "n": 1E2})");
}

TEST_F(MessagesStreamTest, WholeAnswerRestoredUnderTheFlag) {
  const std::string answer = R"({"id":"msg_1","type":"message","content":[{"type":"thinking","thinking":"[EMAIL_1]","signature":"s"},{"type":"text","text":"Hi [EMAIL_1]"},{"type":"tool_use","id":"t","name":"f","input":{"to":"[EMAIL_1]"}}],"stop_sequence":"[EMAIL_1]"})";
  for (bool flag : {false, true}) {
    bj::value body = parse(answer);
    const Report r = MESSAGES.restore_response(ctx(flag), body);
    EXPECT_EQ(r.restored, flag ? 2u : 1u);
    EXPECT_EQ(body.at("content").at(0).at("thinking"), "[EMAIL_1]");
    EXPECT_EQ(body.at("content").at(1).at("text"), "Hi alice@example.com");
    EXPECT_EQ(body.at("content").at(2).at("input").at("to"), flag ? "alice@example.com" : "[EMAIL_1]");
    EXPECT_EQ(body.at("stop_sequence"), "[EMAIL_1]");
  }
}

// The request road end to end: the engine redacts under the adapter's policy, the answer comes
// back restored, and the thinking block and tool name go out and come back as they were.
TEST_F(MessagesStreamTest, RequestRedactedAndAnswerRestoredThroughTheEngine) {
  const Adapter& adapter = route(false, "/v1/messages");
  bj::value body = parse(R"({"model":"m","messages":[{"role":"user","content":"write to bob@example.org"},
    {"role":"assistant","content":[{"type":"thinking","thinking":"bob@example.org","signature":"sig"},
    {"type":"tool_use","id":"toolu_1","name":"mail","input":{"to":"bob@example.org"}}]}]})");
  auto report = engine->redact_json(scope, body, adapter.request_policy());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->redacted, 2u);
  const auto& msgs = body.at("messages");
  EXPECT_EQ(msgs.at(0).at("content"), "write to [EMAIL_2]");
  EXPECT_EQ(msgs.at(1).at("content").at(0).at("thinking"), "bob@example.org");
  EXPECT_EQ(msgs.at(1).at("content").at(1).at("input").at("to"), "[EMAIL_2]");
  EXPECT_EQ(msgs.at(1).at("content").at(1).at("name"), "mail");

  bj::value answer = parse(R"({"content":[{"type":"text","text":"Sent to [EMAIL_2]."}]})");
  EXPECT_EQ(adapter.restore_response(ctx(), answer).restored, 1u);
  EXPECT_EQ(answer.at("content").at(0).at("text"), "Sent to bob@example.org.");
}

}  // namespace
