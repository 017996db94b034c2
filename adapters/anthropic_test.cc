#include "adapters/anthropic.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapters/test_support.h"

namespace {

namespace bj = boost::json;
using namespace kelp_adapters;
using kelp_adapters::anthropic::MESSAGES;
using kelp_adapters::test_support::compact;
using kelp_adapters::test_support::parse;
using kelp_adapters::test_support::visited;

TEST(MessagesPolicy, ScansTextAndLeavesProtocolAlone) {
  const std::string request = R"({
    "model":"claude-sonnet-4-5","max_tokens":1024,"stream":true,
    "metadata":{"user_id":"alice@example.com"},
    "system":[{"type":"text","text":"You help alice@example.com","cache_control":{"type":"ephemeral"}}],
    "tools":[{"name":"send_mail","description":"Sends mail","input_schema":{"type":"object",
              "properties":{"to":{"type":"string","description":"address"}}}}],
    "tool_choice":{"type":"tool","name":"send_mail","disable_parallel_tool_use":true},
    "messages":[
      {"role":"user","name":"Alice Smith","content":[
        {"type":"text","text":"hi"},
        {"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBOR"}},
        {"type":"image","source":{"type":"url","url":"https://x/a.png"}},
        {"type":"document","source":{"type":"file","file_id":"file_1"}},
        {"type":"document","title":"notes","source":{"type":"text","media_type":"text/plain","data":"call 555"}}]},
      {"role":"assistant","content":[
        {"type":"thinking","thinking":"the user alice@example.com wants","signature":"EqQBCkYIBx"},
        {"type":"redacted_thinking","data":"EmwKAhgBEgy"},
        {"type":"tool_use","id":"toolu_1","name":"send_mail","input":{"to":"alice@example.com","name":"Bob"}},
        {"type":"server_tool_use","id":"srvtoolu_1","name":"web_search","input":{"query":"q"}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"sent to alice@example.com"}]},
      {"role":"assistant","content":[
        {"type":"web_search_tool_result","tool_use_id":"srvtoolu_1","content":[
          {"type":"web_search_result","url":"https://x","title":"T","encrypted_content":"EqgfCioIARgB","page_age":"1 day"}]},
        {"type":"text","text":"said","citations":[{"type":"web_search_result_location","url":"https://x","title":"T",
          "encrypted_index":"Eo8BCioIAhgB","cited_text":"c"}]}]}],
    "stop_sequences":["END"]})";
  const std::string want = R"({
    "model":"claude-sonnet-4-5","max_tokens":1024,"stream":true,
    "metadata":{"user_id":"<alice@example.com>"},
    "system":[{"type":"text","text":"<You help alice@example.com>","cache_control":{"type":"ephemeral"}}],
    "tools":[{"name":"send_mail","description":"<Sends mail>","input_schema":{"type":"object",
              "properties":{"to":{"type":"string","description":"<address>"}}}}],
    "tool_choice":{"type":"tool","name":"send_mail","disable_parallel_tool_use":true},
    "messages":[
      {"role":"user","name":"<Alice Smith>","content":[
        {"type":"text","text":"<hi>"},
        {"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBOR"}},
        {"type":"image","source":{"type":"url","url":"https://x/a.png"}},
        {"type":"document","source":{"type":"file","file_id":"file_1"}},
        {"type":"document","title":"<notes>","source":{"type":"text","media_type":"text/plain","data":"<call 555>"}}]},
      {"role":"assistant","content":[
        {"type":"thinking","thinking":"the user alice@example.com wants","signature":"EqQBCkYIBx"},
        {"type":"redacted_thinking","data":"EmwKAhgBEgy"},
        {"type":"tool_use","id":"toolu_1","name":"send_mail","input":{"<to>":"<alice@example.com>","<name>":"<Bob>"}},
        {"type":"server_tool_use","id":"srvtoolu_1","name":"web_search","input":{"<query>":"<q>"}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"<sent to alice@example.com>"}]},
      {"role":"assistant","content":[
        {"type":"web_search_tool_result","tool_use_id":"srvtoolu_1","content":[
          {"type":"web_search_result","url":"<https://x>","title":"<T>","encrypted_content":"EqgfCioIARgB","page_age":"<1 day>"}]},
        {"type":"text","text":"<said>","citations":[{"type":"web_search_result_location","url":"<https://x>","title":"<T>",
          "encrypted_index":"Eo8BCioIAhgB","cited_text":"<c>"}]}]}],
    "stop_sequences":["<END>"]})";
  EXPECT_EQ(visited(MESSAGES.request_policy(), request), compact(want));
}

TEST(MessagesPolicy, ToolInputsOnlyWithTheFlag) {
  const std::string answer = R"({"id":"msg_1","type":"message","role":"assistant","model":"m",
    "content":[{"type":"text","text":"t"},{"type":"tool_use","id":"toolu_1","name":"f","input":{"a":"[EMAIL_1]"}}],
    "stop_reason":"stop_sequence","stop_sequence":"[EMAIL_1]","usage":{"input_tokens":1}})";
  EXPECT_EQ(visited(MESSAGES.response_policy(false), answer), compact(R"({"id":"msg_1","type":"message","role":"assistant","model":"m",
    "content":[{"type":"text","text":"<t>"},{"type":"tool_use","id":"toolu_1","name":"f","input":{"a":"[EMAIL_1]"}}],
    "stop_reason":"stop_sequence","stop_sequence":"[EMAIL_1]","usage":{"input_tokens":1}})"));
  EXPECT_EQ(visited(MESSAGES.response_policy(true), answer), compact(R"({"id":"msg_1","type":"message","role":"assistant","model":"m",
    "content":[{"type":"text","text":"<t>"},{"type":"tool_use","id":"toolu_1","name":"f","input":{"<a>":"<[EMAIL_1]>"}}],
    "stop_reason":"stop_sequence","stop_sequence":"[EMAIL_1]","usage":{"input_tokens":1}})"));
}

TEST(Messages, UnsupportedParts) {
  struct Case {
    std::string body;
    std::uint64_t want;
  };
  const Case cases[] = {
      {R"({"messages":[{"role":"user","content":[{"type":"image","source":{}},{"type":"text","text":"x"}]}]})", 1},
      {R"({"messages":[{"role":"user","content":[{"type":"tool_result","content":[{"type":"image"}]},{"type":"image"}]}]})", 2},
      {R"({"content":[{"type":"container_upload","file_id":"f"}]})", 1},
      {R"({"content":[{"type":"document"},{"type":"document","source":{"type":"base64"}},{"type":"document","source":{"type":"url"}}]})", 3},
      {R"({"content":[{"type":"document","source":{"type":"text"}},{"type":"document","source":{"type":"content","content":[]}}]})", 0},
      {R"({"content":[{"type":"document","source":{"type":5}},{"type":"document","source":"text"}]})", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(MESSAGES.unsupported_parts(parse(c.body)), c.want);
  }
}

TEST(Messages, ConversationHint) {
  struct Case {
    std::string body;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"system":"S","messages":[{"role":"assistant","content":"a"},{"role":"user","content":"U"},{"role":"user","content":"V"}]})",
       R"(["S","U"])"},
      {R"({"system":"S"})", std::nullopt},
      {R"({"system":"S","messages":"x"})", std::nullopt},
      {R"({"system":[{"type":"text","text":"S"}],"messages":[{"role":"assistant","content":"a"}]})", R"([[{"type":"text","text":"S"}]])"},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"U"}]}]})", R"([[{"type":"text","text":"U"}]])"},
      {R"({"messages":[{"role":"user"}]})", std::nullopt},
      {R"({"messages":[]})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(MESSAGES.conversation_hint(parse(c.body)), c.want);
  }
}

TEST(Messages, PrivacyNoteAtTheFrontOfTheSystemPrompt) {
  struct Case {
    std::string body, want;
    bool placed = true;
  };
  const Case cases[] = {
      {R"({"system":"Be brief","messages":[]})",
       R"({"system":[{"type":"text","text":"N"},{"type":"text","text":"Be brief"}],"messages":[]})"},
      {R"({"system":"","model":"m"})", R"({"system":"N","model":"m"})"},
      {R"({"model":"m"})", R"({"model":"m","system":"N"})"},
      {R"({"system":null,"model":"m"})", R"({"system":"N","model":"m"})"},
      {R"({"system":[]})", R"({"system":"N"})"},
      {R"({"system":7})", R"({"system":"N"})"},
      {R"({"system":[{"type":"text","text":"x-anthropic-billing-header: cc=1"},{"type":"text","text":" \u00a0x-anthropic-billing-header: y"},{"type":"text","text":"You are"}]})",
       R"({"system":[{"type":"text","text":"x-anthropic-billing-header: cc=1"},{"type":"text","text":" \u00a0x-anthropic-billing-header: y"},{"type":"text","text":"N"},{"type":"text","text":"You are"}]})"},
      {R"({"system":[{"type":"text","text":"You are"},{"type":"text","text":"x-anthropic-billing-header: cc=1"}]})",
       R"({"system":[{"type":"text","text":"N"},{"type":"text","text":"You are"},{"type":"text","text":"x-anthropic-billing-header: cc=1"}]})"},
      {R"({"system":[{"type":"text","text":"x-anthropic-billing-header: cc=1"}]})",
       R"({"system":[{"type":"text","text":"x-anthropic-billing-header: cc=1"},{"type":"text","text":"N"}]})"},
      {R"([1,2])", R"([1,2])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    bj::value body = parse(c.body);
    EXPECT_EQ(MESSAGES.prepend_instruction(body, "N"), c.placed);
    EXPECT_EQ(kelp_text::json::write(body), compact(c.want));
  }
}

}  // namespace
