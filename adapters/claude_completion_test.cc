#include "adapters/claude_completion.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapters/test_support.h"
#include "engine/engine.h"
#include "text/json.h"

namespace {

namespace bj = boost::json;
using namespace kelp_adapters::claude_completion;
// Named here as well: the other web formats' tests have the same names.
using kelp_adapters::claude_completion::redact_request;
using kelp_adapters::claude_completion::ReplyStream;
using kelp_adapters::claude_completion::request_policy;
using kelp_adapters::test_support::compact;
using kelp_adapters::test_support::parse;
using kelp_adapters::test_support::push_all;
using kelp_adapters::test_support::visited;

TEST(ClaudeCompletionRequest, ConversationIdFromThePath) {
  struct Case {
    std::string method, path;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"post", "/api/organizations/o-1/chat_conversations/c-2/completion?render=1", "c-2"},
      {"POST", "/api/organizations/o-1/chat_conversations/c-2/retry_completion", "c-2"},
      {"GET", "/api/organizations/o-1/chat_conversations/c-2/completion", std::nullopt},
      {"POST", "/api/organizations/o-1/chat_conversations//completion", std::nullopt},
      {"POST", "/api/organizations/o-1/chat_conversations/c-2/completion/more", std::nullopt},
      {"POST", "/api/organizations/o-1/chat_conversations/c-2", std::nullopt},
      {"POST", "/api/organizations/o-1/chat_conversations/c-2/title", std::nullopt},
      {"POST", "/api/chat_conversations/c-2/completion/chat_conversations/c-3/completion", "c-2"},
      {"POST", "/api/completion", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto id = completion_conversation_id(c.method, c.path);
    EXPECT_EQ(id ? std::optional<std::string>(std::string(*id)) : std::nullopt, c.want);
  }
}

TEST(ClaudeCompletionRequest, HasPrompt) {
  struct Case {
    std::string body;
    bool want;
  };
  const std::vector<Case> cases = {
      {R"({"prompt":"hello"})", true},
      {R"({"prompt":" \n\t "})", false},
      {R"({"prompt":"  ","attachments":[{"file_name":"a.txt","extracted_content":""}]})", true},
      {R"({"prompt":"","attachments":[{"file_name":"a.txt"}]})", false},
      {R"({"prompt":5,"attachments":"x"})", false},
      {R"(["prompt"])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(has_prompt(parse(c.body)), c.want);
  }
}

TEST(ClaudeCompletionRequest, PolicyScansPromptAndAttachmentText) {
  const std::string body = R"({"prompt":"p","parent_message_uuid":"u","timezone":"Europe/Paris",
    "attachments":[{"file_name":"n.txt","file_type":"text/plain","extracted_content":"e"}],
    "files":["f"],"personalized_styles":[{"prompt":"not visited","name":"Normal"}],"rendering_mode":"messages"})";
  const std::string want = R"({"prompt":"<p>","parent_message_uuid":"u","timezone":"Europe/Paris",
    "attachments":[{"file_name":"n.txt","file_type":"text/plain","extracted_content":"<e>"}],
    "files":["f"],"personalized_styles":[{"prompt":"not visited","name":"Normal"}],"rendering_mode":"messages"})";
  EXPECT_EQ(visited(request_policy(), body), compact(want));
}

class ClaudeCompletionStream : public kelp_adapters::test_support::StreamTest {
 protected:
  std::string run(std::string_view wire) {
    ReplyStream s(engine, scope);
    return push_all(s, wire);
  }
};

TEST_F(ClaudeCompletionStream, RedactsTheRequest) {
  bj::value body = parse(R"({"prompt":"to alice@example.com","model":"m"})");
  auto r = redact_request(*engine, scope, body);
  ASSERT_TRUE(r);
  EXPECT_EQ(kelp_text::json::write(body), R"({"prompt":"to [EMAIL_1]","model":"m"})");
}

TEST_F(ClaudeCompletionStream, RestoresCompletionEvents) {
  const std::string wire = R"(event: completion
data: {"type":"completion","id":"chatcompl_1","completion":"Write to [EMA","stop_reason":null,"model":"claude-x","log_id":"l1"}

event: ping
data: {"type": "ping"}

event: completion
data: {"type":"completion","id":"chatcompl_1","completion":"IL_1] now [PERSON_","stop_reason":null,"model":"claude-x","log_id":"l1"}

event: completion
data: {"type":"completion","id":"chatcompl_1","completion":"1","stop_reason":"stop_sequence","model":"claude-x","log_id":"l1"}

event: completion
data: {"type":"completion","id":"chatcompl_1","completion":"","stop_reason":"stop_sequence","model":"claude-x","log_id":"l1"}

)";
  ReplyStream s(engine, scope);
  const std::string out = push_all(s, wire);
  // Held text never stands still at a ping; a stop reason sends everything held in its own event.
  const std::string want = R"(event: completion
data: {"type":"completion","id":"chatcompl_1","completion":"Write to ","stop_reason":null,"model":"claude-x","log_id":"l1"}

event: ping
data: {"type": "ping"}

event: completion
data: {"type":"completion","id":"chatcompl_1","completion":"alice@example.com now ","stop_reason":null,"model":"claude-x","log_id":"l1"}

event: completion
data: {"type":"completion","id":"chatcompl_1","completion":"[PERSON_1","stop_reason":"stop_sequence","model":"claude-x","log_id":"l1"}

event: completion
data: {"type":"completion","id":"chatcompl_1","completion":"","stop_reason":"stop_sequence","model":"claude-x","log_id":"l1"}

)";
  EXPECT_EQ(out, want);
  EXPECT_EQ(s.report().restored, 1u);
  EXPECT_EQ(s.unknown_events(), 0u);
}

// An emoji cut between two events, each holding half of its surrogate pair as an escape: both are
// read and restored like any other, the halves passed on as the same escapes.
TEST_F(ClaudeCompletionStream, EventsHoldingHalfASurrogatePair) {
  ReplyStream s(engine, scope);
  const std::string out = push_all(s, "data: {\"type\":\"completion\",\"completion\":\"[EMAIL_1] \\ud83d\"}\n\n"
                                      "data: {\"type\":\"completion\",\"completion\":\"\\ude00 [EMAIL_1]\"}\n\n");
  EXPECT_EQ(out,
            "data: {\"type\":\"completion\",\"completion\":\"alice@example.com \\ud83d\"}\n\n"
            "data: {\"type\":\"completion\",\"completion\":\"\\ude00 alice@example.com\"}\n\n");
  EXPECT_EQ(s.report().restored, 2u);
}

TEST_F(ClaudeCompletionStream, HeldTextGoesOutBeforeWhatFollows) {
  struct Case {
    std::string name, wire, want;
  };
  const std::string held = "data: {\"type\":\"completion\",\"completion\":\"x [EMAIL_\"}\n\n";
  const std::string empty = "data: {\"type\":\"completion\",\"completion\":\"x \"}\n\n";
  const std::string released = "event: completion\ndata: {\"type\":\"completion\",\"completion\":\"[EMAIL_\",\"stop_reason\":null}\n\n";
  const std::vector<Case> cases = {
      {"the end of the reply", held, empty + released},
      {"message_stop", held + "data: {\"type\":\"message_stop\"}\n\n", empty + released + "data: {\"type\":\"message_stop\"}\n\n"},
      {"an error", held + "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\"}}\n\n",
       empty + released + "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\"}}\n\n"},
      {"data that is not JSON", held + "data: {cut\n\n", empty + released + "data: {cut\n\n"},
      {"a keep-alive does not release", held + ": ka\n\n" + "data: {\"type\":\"completion\",\"completion\":\"1]\"}\n\n",
       empty + ": ka\n\n" + "data: {\"type\":\"completion\",\"completion\":\"alice@example.com\"}\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.wire), c.want);
  }
}

TEST_F(ClaudeCompletionStream, MessagesFamilyGoesToTheMessagesRewriter) {
  const std::string wire =
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"to [EMA\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"IL_1] [PERS\"}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  const std::string want =
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"to \"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"alice@example.com \"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"[PERS\"}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  ReplyStream s(engine, scope);
  EXPECT_EQ(push_all(s, wire), want);
  EXPECT_EQ(s.report().restored, 1u);
}

TEST_F(ClaudeCompletionStream, EndsCleanly) {
  // An end-of-stream-only reply is unchanged.
  EXPECT_EQ(run("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"),
            "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
  EXPECT_EQ(run(""), "");
  // A last event the reply did not finish stays unfinished, after the released text.
  ReplyStream s(engine, scope);
  std::string out = s.push("data: {\"type\":\"completion\",\"completion\":\"a [EMAIL\"}\n\ndata: {\"type\":\"comp");
  out += s.finish();
  EXPECT_EQ(out,
            "data: {\"type\":\"completion\",\"completion\":\"a \"}\n\n"
            "event: completion\ndata: {\"type\":\"completion\",\"completion\":\"[EMAIL\",\"stop_reason\":null}\n\n"
            "data: {\"type\":\"comp\n");
  EXPECT_EQ(s.unfinished_events(), 1u);
}

}  // namespace
