#include "adapters/openai_responses.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapters/test_support.h"

namespace {

namespace bj = boost::json;
using namespace kelp_adapters;
using kelp_adapters::openai_responses::RESPONSES;
using kelp_adapters::test_support::compact;
using kelp_adapters::test_support::parse;
using kelp_adapters::test_support::visited;

TEST(ResponsesPolicy, ScansTextAndLeavesProtocolAlone) {
  const std::string request = R"({
    "model":"gpt-5","instructions":"Help alice@example.com","previous_response_id":"resp_1",
    "include":["reasoning.encrypted_content"],"metadata":{"who":"alice@example.com"},"store":false,
    "input":[
      {"role":"user","content":[{"type":"input_text","text":"hi"},
        {"type":"input_image","image_url":"data:image/png;base64,iVBOR","detail":"auto"},
        {"type":"input_file","file_id":"file_1"},{"type":"input_file","file_url":"https://x/f.pdf"}]},
      {"type":"reasoning","id":"rs_1","encrypted_content":"gAAAA","summary":[{"type":"summary_text","text":"thought"}]},
      {"type":"function_call","id":"fc_1","call_id":"call_1","name":"send","arguments":"{\"to\":\"alice@example.com\"}","status":"completed"},
      {"type":"function_call_output","call_id":"call_1","output":"sent to alice@example.com"}],
    "tools":[{"type":"function","name":"send","description":"Sends","parameters":{"type":"object"}}],
    "tool_choice":"auto"})";
  const std::string want = R"({
    "model":"gpt-5","instructions":"<Help alice@example.com>","previous_response_id":"resp_1",
    "include":["reasoning.encrypted_content"],"metadata":{"who":"alice@example.com"},"store":false,
    "input":[
      {"role":"user","content":[{"type":"input_text","text":"<hi>"},
        {"type":"input_image","image_url":"data:image/png;base64,iVBOR","detail":"auto"},
        {"type":"input_file","file_id":"file_1"},{"type":"input_file","file_url":"https://x/f.pdf"}]},
      {"type":"reasoning","id":"rs_1","encrypted_content":"gAAAA","summary":[{"type":"summary_text","text":"<thought>"}]},
      {"type":"function_call","id":"fc_1","call_id":"call_1","name":"send","arguments":"J<{\"to\":\"alice@example.com\"}>","status":"completed"},
      {"type":"function_call_output","call_id":"call_1","output":"<sent to alice@example.com>"}],
    "tools":[{"type":"function","name":"send","description":"<Sends>","parameters":{"type":"object"}}],
    "tool_choice":"auto"})";
  EXPECT_EQ(visited(RESPONSES.request_policy(), request), compact(want));
  EXPECT_EQ(RESPONSES.unsupported_parts(parse(request)), 3u);
  EXPECT_EQ(visited(RESPONSES.response_policy(false), R"({"arguments":"{}","text":"t"})"),
            R"({"arguments":"{}","text":"<t>"})");
}

TEST(Responses, ConversationHintAndPreviousResponse) {
  struct Case {
    std::string body;
    std::optional<std::string> hint;
  };
  const Case cases[] = {
      {R"({"instructions":"I","input":"hello"})", R"(["I","hello"])"},
      {R"({"instructions":"I","input":[]})", R"(["I"])"},
      {R"({"input":[{"role":"user","content":"a"},{"role":"user","content":"b"}]})", R"([{"role":"user","content":"a"}])"},
      {R"({"model":"m"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(RESPONSES.conversation_hint(parse(c.body)), c.hint);
  }
  EXPECT_EQ(RESPONSES.previous_response_id(parse(R"({"previous_response_id":"resp_9"})")), "resp_9");
  EXPECT_EQ(RESPONSES.previous_response_id(parse(R"({"previous_response_id":9})")), std::nullopt);
}

TEST(Responses, PrivacyNoteInTheInstructions) {
  struct Case {
    std::string body, want;
    bool placed = true;
  };
  const Case cases[] = {
      {R"({"instructions":"T","input":"x"})", R"({"instructions":"N\n\nT","input":"x"})"},
      {R"({"input":"x"})", R"({"input":"x","instructions":"N"})"},
      {R"({"instructions":"","input":"x"})", R"({"instructions":"N","input":"x"})"},
      {R"({"instructions":3,"input":"x"})", R"({"instructions":"N","input":"x"})"},
      {R"("x")", R"("x")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    bj::value body = parse(c.body);
    EXPECT_EQ(RESPONSES.prepend_instruction(body, "N"), c.placed);
    EXPECT_EQ(kelp_text::json::write(body), compact(c.want));
  }
}

}  // namespace
