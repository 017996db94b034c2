#include "adapters/openai_chat.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapters/test_support.h"

namespace {

namespace bj = boost::json;
using namespace kelp_adapters;
using kelp_adapters::openai_chat::CHAT_COMPLETIONS;
using kelp_adapters::test_support::compact;
using kelp_adapters::test_support::parse;
using kelp_adapters::test_support::visited;

TEST(ChatPolicy, ScansTextAndLeavesProtocolAlone) {
  const std::string request = R"({
    "model":"gpt-4o","user":"alice@example.com","metadata":{"customer":{"email":"alice@example.com"}},
    "stream":true,"stream_options":{"include_usage":true},"temperature":0.7,"stop":["END"],
    "messages":[
      {"role":"system","content":"You help alice@example.com"},
      {"role":"user","name":"alice","content":[
        {"type":"text","text":"look"},
        {"type":"image_url","image_url":{"url":"data:image/png;base64,iVBOR","detail":"high"}},
        {"type":"input_audio","input_audio":{"data":"UklGR","format":"wav"}},
        {"type":"file","file":{"file_data":"aGk=","filename":"a.pdf"}}]},
      {"role":"assistant","content":null,"refusal":"no",
       "tool_calls":[{"id":"call_1","type":"function","function":{"name":"send","arguments":"{\"to\":\"alice@example.com\"}"}}]},
      {"role":"tool","tool_call_id":"call_1","content":"sent"}],
    "tools":[{"type":"function","function":{"name":"send","description":"Sends","parameters":{"type":"object",
      "properties":{"to":{"type":"string","description":"addr","enum":["a","b"]},"metadata":{"type":"string"}}}}}],
    "tool_choice":{"type":"function","function":{"name":"send"}},
    "response_format":{"type":"json_schema","json_schema":{"name":"out","schema":{"description":"d"}}}})";
  const std::string want = R"({
    "model":"gpt-4o","user":"<alice@example.com>","metadata":{"customer":{"email":"alice@example.com"}},
    "stream":true,"stream_options":{"include_usage":true},"temperature":0.7,"stop":["<END>"],
    "messages":[
      {"role":"system","content":"<You help alice@example.com>"},
      {"role":"user","name":"alice","content":[
        {"type":"text","text":"<look>"},
        {"type":"image_url","image_url":{"url":"data:image/png;base64,iVBOR","detail":"high"}},
        {"type":"input_audio","input_audio":{"data":"UklGR","format":"wav"}},
        {"type":"file","file":{"file_data":"aGk=","filename":"a.pdf"}}]},
      {"role":"assistant","content":null,"refusal":"<no>",
       "tool_calls":[{"id":"call_1","type":"function","function":{"name":"send","arguments":"J<{\"to\":\"alice@example.com\"}>"}}]},
      {"role":"tool","tool_call_id":"call_1","content":"<sent>"}],
    "tools":[{"type":"function","function":{"name":"send","description":"<Sends>","parameters":{"type":"object",
      "properties":{"to":{"type":"string","description":"<addr>","enum":["<a>","<b>"]},"metadata":{"type":"string"}}}}}],
    "tool_choice":{"type":"function","function":{"name":"send"}},
    "response_format":{"type":"json_schema","json_schema":{"name":"out","schema":{"description":"<d>"}}}})";
  EXPECT_EQ(visited(CHAT_COMPLETIONS.request_policy(), request), compact(want));
  EXPECT_EQ(CHAT_COMPLETIONS.unsupported_parts(parse(request)), 3u);
}

TEST(ChatPolicy, ArgumentsOnlyWithTheFlag) {
  const std::string answer =
      R"({"choices":[{"message":{"content":"c","tool_calls":[{"function":{"arguments":"{}"}}]}}]})";
  EXPECT_EQ(visited(CHAT_COMPLETIONS.response_policy(false), answer),
            R"({"choices":[{"message":{"content":"<c>","tool_calls":[{"function":{"arguments":"{}"}}]}}]})");
  EXPECT_EQ(visited(CHAT_COMPLETIONS.response_policy(true), answer),
            R"({"choices":[{"message":{"content":"<c>","tool_calls":[{"function":{"arguments":"J<{}>"}}]}}]})");
}

TEST(ChatCompletions, ConversationHint) {
  struct Case {
    std::string body;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"messages":[{"role":"user","content":"U"},{"role":"developer","content":"D"},{"role":"system","content":"S"}]})",
       R"(["D","U"])"},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"U"}]}]})", R"([[{"type":"text","text":"U"}]])"},
      {R"({"messages":[{"role":"assistant","content":"A"},{"role":"tool","content":"T"}]})", std::nullopt},
      {R"({"messages":[{"role":"system"},{"role":"user","content":"U"}]})", R"(["U"])"},
      {R"({"messages":{"role":"user"}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(CHAT_COMPLETIONS.conversation_hint(parse(c.body)), c.want);
  }
}

TEST(ChatCompletions, PrivacyNoteIsAMessageOfItsOwn) {
  struct Case {
    std::string body, want;
    bool placed = true;
  };
  const Case cases[] = {
      {R"({"messages":[]})", R"({"messages":[{"role":"system","content":"N"}]})"},
      {R"({"messages":[{"role":"developer","content":"D"}]})",
       R"({"messages":[{"role":"developer","content":"N"},{"role":"developer","content":"D"}]})"},
      {R"({"messages":[{"role":"user","content":"U"},{"role":"developer","content":"D"}]})",
       R"({"messages":[{"role":"system","content":"N"},{"role":"user","content":"U"},{"role":"developer","content":"D"}]})"},
      {R"({"messages":[{"role":"system","content":"S"}]})",
       R"({"messages":[{"role":"system","content":"N"},{"role":"system","content":"S"}]})"},
      {R"({"model":"m"})", R"({"model":"m"})", false},
      {R"({"messages":"hi"})", R"({"messages":"hi"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    bj::value body = parse(c.body);
    EXPECT_EQ(CHAT_COMPLETIONS.prepend_instruction(body, "N"), c.placed);
    EXPECT_EQ(kelp_text::json::write(body), compact(c.want));
  }
}

TEST(ChatCompletions, UnsupportedPartsAtAnyDepth) {
  EXPECT_EQ(CHAT_COMPLETIONS.unsupported_parts(parse(R"({"messages":[{"role":"tool","content":[
    {"type":"text","text":"x"},{"type":"image_url","image_url":{"url":"https://x"}}]}]})")), 1u);
}

}  // namespace
