#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapters/openai_responses.h"
#include "adapters/test_support.h"

namespace {

namespace bj = boost::json;
using namespace kelp_adapters;
using kelp_adapters::openai_responses::RESPONSES;
using kelp_adapters::test_support::kPerson;
using kelp_adapters::test_support::parse;

class ResponsesStreamTest : public test_support::StreamTest {
 protected:
  static std::string ev(std::string_view type, std::string_view rest) {
    return "event: " + std::string(type) + "\ndata: {\"type\":\"" + std::string(type) + "\"," + std::string(rest) + "}\n\n";
  }
};

// An answer as the API streams it: reasoning with an encrypted part and a summary, output text
// with a placeholder cut over two deltas and a trailing bracket, a function call, completion.
const std::string kAnswer =
    "event: response.created\ndata: {\"type\":\"response.created\",\"sequence_number\":0,\"response\":{\"id\":\"resp_1\",\"object\":\"response\",\"status\":\"in_progress\",\"output\":[],\"metadata\":{\"m\":\"[EMAIL_1]\"}}}\n\n"
    "event: response.output_item.added\ndata: {\"type\":\"response.output_item.added\",\"sequence_number\":1,\"output_index\":0,\"item\":{\"id\":\"rs_1\",\"type\":\"reasoning\",\"encrypted_content\":\"gAAAA[EMAIL_1]\",\"summary\":[]}}\n\n"
    "event: response.reasoning_summary_text.delta\ndata: {\"type\":\"response.reasoning_summary_text.delta\",\"sequence_number\":2,\"item_id\":\"rs_1\",\"output_index\":0,\"summary_index\":0,\"delta\":\"About [EMAIL_1]\"}\n\n"
    "event: response.reasoning_summary_text.done\ndata: {\"type\":\"response.reasoning_summary_text.done\",\"sequence_number\":3,\"item_id\":\"rs_1\",\"output_index\":0,\"summary_index\":0,\"text\":\"About [EMAIL_1]\"}\n\n"
    "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"sequence_number\":4,\"item_id\":\"msg_1\",\"output_index\":1,\"content_index\":0,\"delta\":\"Hi [EMA\",\"logprobs\":[]}\n\n"
    "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"sequence_number\":5,\"item_id\":\"msg_1\",\"output_index\":1,\"content_index\":0,\"delta\":\"IL_1] [\",\"logprobs\":[]}\n\n"
    "event: response.output_text.done\ndata: {\"type\":\"response.output_text.done\",\"sequence_number\":6,\"item_id\":\"msg_1\",\"output_index\":1,\"content_index\":0,\"text\":\"Hi [EMAIL_1] [\",\"logprobs\":[]}\n\n"
    "event: response.function_call_arguments.delta\ndata: {\"type\":\"response.function_call_arguments.delta\",\"sequence_number\":7,\"item_id\":\"fc_1\",\"output_index\":2,\"delta\":\"{\\\"to\\\":\\\"[PER\"}\n\n"
    "event: response.function_call_arguments.delta\ndata: {\"type\":\"response.function_call_arguments.delta\",\"sequence_number\":8,\"item_id\":\"fc_1\",\"output_index\":2,\"delta\":\"SON_1]\\\"}\"}\n\n"
    "event: response.function_call_arguments.done\ndata: {\"type\":\"response.function_call_arguments.done\",\"sequence_number\":9,\"item_id\":\"fc_1\",\"output_index\":2,\"arguments\":\"{\\\"to\\\":\\\"[PERSON_1]\\\"}\"}\n\n"
    "event: error\ndata: {\"type\":\"error\",\"code\":\"x\",\"message\":\"[EMAIL_1]\"}\n\n"
    "event: response.completed\ndata: {\"type\":\"response.completed\",\"sequence_number\":10,\"response\":{\"id\":\"resp_1\",\"metadata\":{\"m\":\"[EMAIL_1]\"},\"output\":[{\"type\":\"reasoning\",\"encrypted_content\":\"gAAAA[EMAIL_1]\"},{\"type\":\"message\",\"content\":[{\"type\":\"output_text\",\"text\":\"Hi [EMAIL_1] [\"}]},{\"type\":\"function_call\",\"call_id\":\"call_[EMAIL_1]\",\"arguments\":\"{\\\"to\\\":\\\"[PERSON_1]\\\"}\"}]}}\n\n";

TEST_F(ResponsesStreamTest, RestoresTypedEvents) {
  auto rw = RESPONSES.stream_rewriter(ctx());
  const auto out = run(*rw, kAnswer);
  const std::string want =
      "event: response.created\ndata: {\"type\":\"response.created\",\"sequence_number\":0,\"response\":{\"id\":\"resp_1\",\"object\":\"response\",\"status\":\"in_progress\",\"output\":[],\"metadata\":{\"m\":\"[EMAIL_1]\"}}}\n\n"
      "event: response.output_item.added\ndata: {\"type\":\"response.output_item.added\",\"sequence_number\":1,\"output_index\":0,\"item\":{\"id\":\"rs_1\",\"type\":\"reasoning\",\"encrypted_content\":\"gAAAA[EMAIL_1]\",\"summary\":[]}}\n\n"
      "event: response.reasoning_summary_text.delta\ndata: {\"type\":\"response.reasoning_summary_text.delta\",\"sequence_number\":2,\"item_id\":\"rs_1\",\"output_index\":0,\"summary_index\":0,\"delta\":\"About alice@example.com\"}\n\n"
      "event: response.reasoning_summary_text.done\ndata: {\"type\":\"response.reasoning_summary_text.done\",\"sequence_number\":3,\"item_id\":\"rs_1\",\"output_index\":0,\"summary_index\":0,\"text\":\"About alice@example.com\"}\n\n"
      "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"sequence_number\":4,\"item_id\":\"msg_1\",\"output_index\":1,\"content_index\":0,\"delta\":\"Hi \",\"logprobs\":[]}\n\n"
      "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"sequence_number\":5,\"item_id\":\"msg_1\",\"output_index\":1,\"content_index\":0,\"delta\":\"alice@example.com \",\"logprobs\":[]}\n\n"
      "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"sequence_number\":6,\"item_id\":\"msg_1\",\"output_index\":1,\"content_index\":0,\"logprobs\":[],\"delta\":\"[\"}\n\n"
      "event: response.output_text.done\ndata: {\"type\":\"response.output_text.done\",\"sequence_number\":6,\"item_id\":\"msg_1\",\"output_index\":1,\"content_index\":0,\"text\":\"Hi alice@example.com [\",\"logprobs\":[]}\n\n"
      "event: response.function_call_arguments.delta\ndata: {\"type\":\"response.function_call_arguments.delta\",\"sequence_number\":9,\"item_id\":\"fc_1\",\"output_index\":2,\"delta\":\"{\\\"to\\\":\\\"Jo \\\\\\\"Q\\\\\\\" Smith\\\\\\\\Jr\\\\nII\\\"}\"}\n\n"
      "event: response.function_call_arguments.done\ndata: {\"type\":\"response.function_call_arguments.done\",\"sequence_number\":9,\"item_id\":\"fc_1\",\"output_index\":2,\"arguments\":\"{\\\"to\\\":\\\"Jo \\\\\\\"Q\\\\\\\" Smith\\\\\\\\Jr\\\\nII\\\"}\"}\n\n"
      "event: error\ndata: {\"type\":\"error\",\"code\":\"x\",\"message\":\"[EMAIL_1]\"}\n\n"
      "event: response.completed\ndata: {\"type\":\"response.completed\",\"sequence_number\":10,\"response\":{\"id\":\"resp_1\",\"metadata\":{\"m\":\"[EMAIL_1]\"},\"output\":[{\"type\":\"reasoning\",\"encrypted_content\":\"gAAAA[EMAIL_1]\"},{\"type\":\"message\",\"content\":[{\"type\":\"output_text\",\"text\":\"Hi alice@example.com [\"}]},{\"type\":\"function_call\",\"call_id\":\"call_[EMAIL_1]\",\"arguments\":\"{\\\"to\\\":\\\"Jo \\\\\\\"Q\\\\\\\" Smith\\\\\\\\Jr\\\\nII\\\"}\"}]}}\n\n";
  EXPECT_EQ(wire(out), want);
  EXPECT_EQ(rw->response_id(), "resp_1");
  EXPECT_EQ(rw->unknown_events(), 0u);
  EXPECT_EQ(parse(parse(out[9].data).at("arguments").as_string().c_str()).at("to").as_string(), kPerson);
}

TEST_F(ResponsesStreamTest, ArgumentsWithNothingToRestoreKeepTheirBytes) {
  const std::string args(test_support::kWideArgs);
  const std::string in = ev("response.function_call_arguments.delta", R"("output_index":0,"delta":)" + bj::serialize(bj::value(args))) +
                         ev("response.function_call_arguments.done", R"("output_index":0,"arguments":)" + bj::serialize(bj::value(args)));
  auto rw = RESPONSES.stream_rewriter(ctx());
  const auto out = run(*rw, in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(parse(out[0].data).at("delta").as_string(), args);
  EXPECT_EQ(parse(out[1].data).at("arguments").as_string(), args);
}

TEST_F(ResponsesStreamTest, DeltasHoldingHalfASurrogatePair) {
  const std::string in = ev("response.output_text.delta", R"("output_index":0,"content_index":0,"delta":"Hi [EMA")") +
                         ev("response.output_text.delta", R"("output_index":0,"content_index":0,"delta":"IL_1] \ud83d")") +
                         ev("response.output_text.delta", R"("output_index":0,"content_index":0,"delta":"\ude00 bye")");
  auto rw = RESPONSES.stream_rewriter(ctx());
  const auto out = run(*rw, in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].data, R"({"type":"response.output_text.delta","output_index":0,"content_index":0,"delta":"alice@example.com \ud83d"})");
  EXPECT_EQ(out[2].data, R"({"type":"response.output_text.delta","output_index":0,"content_index":0,"delta":"\ude00 bye"})");
}

TEST_F(ResponsesStreamTest, HeldTextGoesOutBeforeAnEventPassedOn) {
  const std::string start = ev("response.output_text.delta", R"("output_index":0,"content_index":0,"delta":"Hi [EMA")");
  for (const std::string& passed : {ev("error", R"("code":"server_error","message":"x")"),
                                    ev("response.audio.delta", R"("delta":"AAAA")"),
                                    ev("response.failed", R"("response":{"id":"r","status":"failed"})")}) {
    SCOPED_TRACE(passed);
    auto rw = RESPONSES.stream_rewriter(ctx());
    const auto out = run(*rw, start + passed, false);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].data, R"({"type":"response.output_text.delta","output_index":0,"content_index":0,"delta":"[EMA"})");
    EXPECT_EQ(out[2].event, parse(passed.substr(passed.find("data: ") + 6)).at("type").as_string().c_str());
  }
}

TEST_F(ResponsesStreamTest, ArgumentsUntouchedWithTheFlagOff) {
  const std::string in =
      ev("response.function_call_arguments.delta", R"("output_index":0,"delta":"{\"a\":\"[EMAIL_1]\"}")") +
      ev("response.function_call_arguments.done", R"("output_index":0,"arguments":"{\"a\":\"[EMAIL_1]\"}")");
  auto rw = RESPONSES.stream_rewriter(ctx(false));
  EXPECT_EQ(wire(run(*rw, in)), in);
  EXPECT_EQ(rw->unknown_events(), 0u);
}

TEST_F(ResponsesStreamTest, CutStreamSendsHeldTextAndArguments) {
  const std::string in =
      ev("response.reasoning_summary_text.delta", R"("item_id":"rs","output_index":0,"summary_index":2,"delta":"b [EMAIL_1")") +
      ev("response.reasoning_summary_text.delta", R"("item_id":"rs","output_index":0,"summary_index":1,"delta":"a [")") +
      ev("response.function_call_arguments.delta", R"("sequence_number":4,"item_id":"fc_1","output_index":1,"delta":"{\"to\":\"[EMAIL_1]\",\"x\":")");
  auto rw = RESPONSES.stream_rewriter(ctx());
  const auto out = run(*rw, in);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[2].to_bytes(),
            "event: response.reasoning_summary_text.delta\n"
            R"(data: {"type":"response.reasoning_summary_text.delta","output_index":0,"content_index":1,"delta":"["})"
            "\n\n");
  EXPECT_EQ(out[3].data, R"({"type":"response.reasoning_summary_text.delta","output_index":0,"content_index":2,"delta":"[EMAIL_1"})");
  EXPECT_EQ(out[4].to_bytes(),
            "event: response.function_call_arguments.delta\n"
            R"(data: {"type":"response.function_call_arguments.delta","sequence_number":4,"item_id":"fc_1","output_index":1,"delta":"{\"to\":\"alice@example.com\",\"x\":"})"
            "\n\n");
  EXPECT_TRUE(rw->on_end().empty());
}

TEST_F(ResponsesStreamTest, EventsOfOtherKinds) {
  struct Case {
    std::string in, out;
    std::uint64_t unknown;
  };
  const Case cases[] = {
      {"data: not json\n\n", "data: not json\n\n", 0},
      {"event: response.brand_new.delta\ndata: {\"type\": \"response.brand_new.delta\", \"delta\": \"[EMAIL_1]\"}\n\n",
       "event: response.brand_new.delta\ndata: {\"type\": \"response.brand_new.delta\", \"delta\": \"[EMAIL_1]\"}\n\n", 1},
      {"data: {\"type\": \"response.brand_new\", \"id\": \"[EMAIL_1]\", \"text\": \"[EMAIL_1]\"}\n\n",
       "data: {\"type\":\"response.brand_new\",\"id\":\"[EMAIL_1]\",\"text\":\"alice@example.com\"}\n\n", 1},
      {"data: [\"[EMAIL_1]\"]\n\n", "data: [\"alice@example.com\"]\n\n", 1},
      {"data: {\"type\": \"response.output_text.done\", \"text\": \"[EMAIL_1]\"}\n\n",
       "data: {\"type\":\"response.output_text.done\",\"text\":\"alice@example.com\"}\n\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto rw = RESPONSES.stream_rewriter(ctx());
    EXPECT_EQ(wire(run(*rw, c.in)), c.out);
    EXPECT_EQ(rw->unknown_events(), c.unknown);
  }
}

TEST_F(ResponsesStreamTest, CreatedWithoutIdBindsNothing) {
  auto rw = RESPONSES.stream_rewriter(ctx());
  run(*rw, ev("response.created", R"("response":{"id":"resp_1"})") + ev("response.created", R"("response":{"status":"x"})"));
  EXPECT_EQ(rw->response_id(), std::nullopt);
}

TEST_F(ResponsesStreamTest, WholeAnswerKeepsIdsAndEncryptedContent) {
  bj::value body = parse(R"({"id":"resp_[EMAIL_1]","metadata":{"a":"[EMAIL_1]"},"output":[
    {"type":"reasoning","encrypted_content":"[EMAIL_1]","summary":[{"type":"summary_text","text":"[EMAIL_1]"}]},
    {"type":"function_call","call_id":"[EMAIL_1]","arguments":"{\"a\":\"[EMAIL_1]\"}"}]})");
  RESPONSES.restore_response(ctx(false), body);
  EXPECT_EQ(kelp_text::json::write(body), test_support::compact(R"({"id":"resp_[EMAIL_1]","metadata":{"a":"[EMAIL_1]"},"output":[
    {"type":"reasoning","encrypted_content":"[EMAIL_1]","summary":[{"type":"summary_text","text":"alice@example.com"}]},
    {"type":"function_call","call_id":"[EMAIL_1]","arguments":"{\"a\":\"[EMAIL_1]\"}"}]})"));
}

}  // namespace
