#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapters/openai_chat.h"
#include "adapters/test_support.h"

namespace {

namespace bj = boost::json;
using namespace kelp_adapters;
using kelp_adapters::openai_chat::CHAT_COMPLETIONS;
using kelp_adapters::test_support::kPerson;
using kelp_adapters::test_support::parse;

class ChatStreamTest : public test_support::StreamTest {
 protected:
  // One chunk as the API sends it, around the given "choices" (and optional extra members).
  static std::string chunk(std::string_view choices, std::string_view extra = "") {
    std::string s = R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o-2024-08-06","system_fingerprint":"fp_1","choices":)";
    s += choices;
    s += extra;
    s += "}\n\n";
    return s;
  }
  static std::string delta(std::string_view d, std::string_view finish = "null", int index = 0) {
    return "[{\"index\":" + std::to_string(index) + ",\"delta\":" + std::string(d) +
           ",\"logprobs\":null,\"finish_reason\":" + std::string(finish) + "}]";
  }
  static std::string frame(std::string_view choices) {
    return R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o-2024-08-06","system_fingerprint":"fp_1","choices":)" +
           std::string(choices) + "}";
  }
  static std::vector<std::string> datas(const std::vector<SseEvent>& events) {
    std::vector<std::string> out;
    for (const SseEvent& e : events) out.push_back(e.data);
    return out;
  }
};

TEST_F(ChatStreamTest, TextAndToolCallsRestoredPerChoice) {
  const std::string in =
      chunk(delta(R"({"role":"assistant","content":"","refusal":null})")) +
      chunk(delta(R"({"content":"Mail [EM"})")) +
      chunk(delta(R"({"content":"AIL_1] now"})")) +
      chunk(delta(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"send","arguments":""}}]})")) +
      chunk(delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"to\": \"[PERSON"}}]})")) +
      chunk(delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"_1]\"}"}}]})")) +
      chunk(delta(R"({"content":" ["})")) +
      chunk(delta("{}", "\"tool_calls\"")) +
      chunk("[]", R"(,"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15})") +
      "data: [DONE]\n\n";
  auto rw = CHAT_COMPLETIONS.stream_rewriter(ctx());
  const auto out = run(*rw, in);
  const std::vector<std::string> want = {
      frame(delta(R"({"role":"assistant","content":"","refusal":null})")),
      frame(delta(R"({"content":"Mail "})")),
      frame(delta(R"({"content":"alice@example.com now"})")),
      frame(delta(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"send","arguments":""}}]})")),
      frame(delta(R"({"content":" "})")),
      // Held text and the whole arguments, restored over the model's own text, before the chunk
      // that finishes the choice.
      frame(delta(R"({"content":"[","tool_calls":[{"index":0,"function":{"arguments":"{\"to\": \"Jo \\\"Q\\\" Smith\\\\Jr\\nII\"}"}}]})")),
      frame(delta("{}", "\"tool_calls\"")),
      frame(R"([],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15})"),
      "[DONE]",
  };
  EXPECT_EQ(datas(out), want);
  EXPECT_EQ(rw->unknown_events(), 0u);
  EXPECT_EQ(rw->report().restored, 2u);
  const auto args = parse(std::string_view(parse(out[5].data).at("choices").at(0).at("delta").at("tool_calls").at(0).at("function").at("arguments").as_string()));
  EXPECT_EQ(args.at("to").as_string(), kPerson);
}

TEST_F(ChatStreamTest, ArgumentsWithNothingToRestoreKeepTheirBytes) {
  const std::string args(test_support::kWideArgs);
  const std::string in =
      chunk(delta(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"f","arguments":""}}]})")) +
      chunk(delta(R"({"tool_calls":[{"index":0,"function":{"arguments":)" + bj::serialize(bj::value(args.substr(0, 20))) + "}}]}")) +
      chunk(delta(R"({"tool_calls":[{"index":0,"function":{"arguments":)" + bj::serialize(bj::value(args.substr(20))) + "}}]}")) +
      chunk(delta("{}", "\"tool_calls\""));
  auto rw = CHAT_COMPLETIONS.stream_rewriter(ctx());
  const auto out = run(*rw, in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(parse(out[1].data).at("choices").at(0).at("delta").at("tool_calls").at(0).at("function").at("arguments").as_string(),
            args);

  // The same in a whole answer.
  bj::value body = {{"choices", {{{"message", {{"tool_calls", {{{"function", {{"arguments", args}}}}}}}}}}}};
  CHAT_COMPLETIONS.restore_response(ctx(), body);
  EXPECT_EQ(body.at("choices").at(0).at("message").at("tool_calls").at(0).at("function").at("arguments").as_string(), args);
}

TEST_F(ChatStreamTest, DeltasHoldingHalfASurrogatePair) {
  const std::string in = chunk(delta(R"({"content":"Hi [EMA"})")) + chunk(delta(R"({"content":"IL_1] \ud83d"})")) +
                         chunk(delta(R"({"content":"\ude00 bye"})")) + chunk(delta("{}", "\"stop\""));
  auto rw = CHAT_COMPLETIONS.stream_rewriter(ctx());
  const auto out = run(*rw, in);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(datas(out)[1], frame(delta(R"({"content":"alice@example.com \ud83d"})")));
  EXPECT_EQ(datas(out)[2], frame(delta(R"({"content":"\ude00 bye"})")));
}

TEST_F(ChatStreamTest, HeldTextGoesOutBeforeAnEventPassedOn) {
  const std::string start = chunk(delta(R"({"content":"Hi [EMA"})"));
  auto rw = CHAT_COMPLETIONS.stream_rewriter(ctx());
  auto out = run(*rw, start + "data: {\"error\":{\"message\":\"overloaded\"}}\n\n", false);
  EXPECT_EQ(datas(out), (std::vector<std::string>{frame(delta(R"({"content":"Hi "})")),
                                                   frame(delta(R"({"content":"[EMA"})")),
                                                   R"({"error":{"message":"overloaded"}})"}));
  // A keep-alive comment carries no text: a placeholder cut around it is still restored.
  rw = CHAT_COMPLETIONS.stream_rewriter(ctx());
  out = run(*rw, start + ": keep-alive\n\n" + chunk(delta(R"({"content":"IL_1]"})")), false);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].extra, std::vector<std::string>{": keep-alive"});
  EXPECT_EQ(out[2].data, frame(delta(R"({"content":"alice@example.com"})")));
}

TEST_F(ChatStreamTest, ToolCallsUntouchedWithTheFlagOff) {
  const std::string in =
      chunk(delta(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"send","arguments":""}}]})")) +
      chunk(delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"to\":\"[EMAIL_1]\"}"}}]})")) +
      chunk(delta("{}", "\"tool_calls\""));
  auto rw = CHAT_COMPLETIONS.stream_rewriter(ctx(false));
  EXPECT_EQ(wire(run(*rw, in)), in);
}

TEST_F(ChatStreamTest, FinishingChunkWithNewTextKeepsTheOrder) {
  // The last piece of text arrives in the same chunk as the finish_reason: first the text it
  // releases, then what was held, then the finish_reason.
  const std::string in = chunk(delta(R"({"content":"Hi [EMA"})")) + chunk(delta(R"({"content":"IL_1], bye ["})", "\"stop\"")) +
                         "data: [DONE]\n\n";
  auto rw = CHAT_COMPLETIONS.stream_rewriter(ctx());
  const std::vector<std::string> want = {
      frame(delta(R"({"content":"Hi "})")),
      frame(delta(R"({"content":"alice@example.com, bye "})")),
      frame(delta(R"({"content":"["})")),
      frame(delta("{}", "\"stop\"")),
      "[DONE]",
  };
  EXPECT_EQ(datas(run(*rw, in)), want);

  // With nothing held, the finishing chunk goes on as one.
  auto one = CHAT_COMPLETIONS.stream_rewriter(ctx());
  EXPECT_EQ(datas(run(*one, chunk(delta(R"({"content":"Hi [EMAIL_1]."})", "\"stop\"")))),
            std::vector<std::string>{frame(delta(R"({"content":"Hi alice@example.com."})", "\"stop\""))});
}

TEST_F(ChatStreamTest, ChoicesFlushedInIndexOrder) {
  const std::string in = chunk(delta(R"({"content":"one ["})", "null", 1)) + chunk(delta(R"({"content":"zero [EMAIL_1"})", "null", 0)) +
                         "data:  [DONE] \n\n";
  auto rw = CHAT_COMPLETIONS.stream_rewriter(ctx());
  const std::vector<std::string> want = {
      frame(delta(R"({"content":"one "})", "null", 1)),
      frame(delta(R"({"content":"zero "})", "null", 0)),
      frame(delta(R"({"content":"[EMAIL_1"})", "null", 0)),
      frame(delta(R"({"content":"["})", "null", 1)),
      " [DONE] ",
  };
  EXPECT_EQ(datas(run(*rw, in)), want);
}

TEST_F(ChatStreamTest, CutStreamStillSendsHeldText) {
  const std::string in = chunk(delta(R"({"content":"x [EMAIL_1"})")) +
                         chunk(delta(R"({"tool_calls":[{"index":2,"id":"c","type":"function","function":{"name":"f","arguments":"{\"a\":\"[EMAIL_1]"}}]})"));
  auto rw = CHAT_COMPLETIONS.stream_rewriter(ctx());
  const auto out = run(*rw, in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].data, frame(delta(R"({"content":"[EMAIL_1","tool_calls":[{"index":2,"function":{"arguments":"{\"a\":\"alice@example.com"}}]})")));
}

TEST_F(ChatStreamTest, ChunksThatAreNotText) {
  struct Case {
    std::string in, out;
    std::uint64_t unknown = 0;
  };
  const Case cases[] = {
      {"data: {\"error\": {\"message\": \"overloaded\", \"type\": \"server_error\"}}\n\n",
       "data: {\"error\": {\"message\": \"overloaded\", \"type\": \"server_error\"}}\n\n"},
      {"data: not json\n\n", "data: not json\n\n"},
      {"data: [1, 2]\n\n", "data: [1, 2]\n\n"},
      {"data: {\"id\": \"x\", \"usage\": {\"total_tokens\": 3}}\n\n", "data: {\"id\":\"x\",\"usage\":{\"total_tokens\":3}}\n\n"},
      {chunk("[]"), ""},
      {chunk(delta(R"({"content":""})")), ""},
      {"data: {\"object\": \"chat.completion\", \"choices\": [{\"index\": 0, \"delta\": {\"content\": \"[EMAIL_1]\"}}]}\n\n",
       "data: {\"object\":\"chat.completion\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"alice@example.com\"}}]}\n\n", 1},
      {"data: {\"choices\": [{\"delta\": {\"content\": \"no index [EMAIL_1]\"}}]}\n\n",
       "data: {\"choices\":[{\"delta\":{\"content\":\"no index alice@example.com\"}}]}\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto rw = CHAT_COMPLETIONS.stream_rewriter(ctx());
    EXPECT_EQ(wire(run(*rw, c.in)), c.out);
    EXPECT_EQ(rw->unknown_events(), c.unknown);
  }
}

TEST_F(ChatStreamTest, WholeAnswerRestoredUnderTheFlag) {
  const std::string answer = R"({"id":"chatcmpl-1","choices":[{"index":0,"message":{"role":"assistant","content":"Hi [EMAIL_1]",
    "tool_calls":[{"id":"call_1","type":"function","function":{"name":"f","arguments":"{\"to\":\"[PERSON_1]\"}"}}]}}]})";
  for (bool flag : {false, true}) {
    bj::value body = parse(answer);
    CHAT_COMPLETIONS.restore_response(ctx(flag), body);
    const auto& message = body.at("choices").at(0).at("message");
    EXPECT_EQ(message.at("content"), "Hi alice@example.com");
    const auto args = parse(std::string_view(message.at("tool_calls").at(0).at("function").at("arguments").as_string()));
    EXPECT_EQ(args.at("to").as_string(), flag ? kPerson : "[PERSON_1]");
  }
}

}  // namespace
