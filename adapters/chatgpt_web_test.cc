#include "adapters/chatgpt_web.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapters/test_support.h"
#include "engine/engine.h"
#include "engine/test_rules.h"
#include "text/json.h"

namespace {

namespace bj = boost::json;
using namespace kelp_adapters::chatgpt_web;
using kelp_adapters::test_support::compact;
using kelp_adapters::test_support::kEmail;
using kelp_adapters::test_support::parse;
using kelp_adapters::test_support::visited;

TEST(ChatgptRoutes, TellSendsRecordsAndTheList) {
  struct Case {
    std::string method, path;
    bool send;
    std::optional<std::string> record;
    bool sidebar;
  };
  const std::vector<Case> cases = {
      {"post", "/backend-api/conversation", true, {}, false},
      {"POST", "/backend-api/conversation?model=x", true, {}, false},
      {"Post", "/backend-api/f/conversation", true, {}, false},
      {"POST", "/backend-api/conversation/prepare", true, {}, false},
      {"POST", "/backend-api/f/conversation/prepare", true, {}, false},
      {"POST", "/backend-api/conversation/", false, {}, false},  // a trailing "/" is not a send
      {"POST", "/backend-api/conversations", false, {}, false},
      {"PUT", "/backend-api/conversation", false, {}, false},
      {"GET", "/backend-api/conversation", false, {}, false},
      {"GET", "/backend-api/conversation/prepare", false, {}, false},
      {"GET", "/backend-api/conversations/prepare", false, {}, false},
      {"get", "/backend-api/conversation/6750a1b2-c3d4", false, "6750a1b2-c3d4", false},
      {"GET", "/backend-api/conversations/6750a1b2-c3d4?x=1", false, "6750a1b2-c3d4", false},
      {"GET", "/backend-api/conversation/6750a1b2/messages", false, "6750a1b2", false},
      // "/messages" goes only after an id and a slash: alone, it is the id.
      {"GET", "/backend-api/conversation/messages", false, "messages", false},
      {"GET", "/backend-api/conversation//messages", false, {}, false},
      {"GET", "/backend-api/conversations/", false, {}, false},
      {"GET", "/backend-api/conversation/abc/other", false, {}, false},
      {"POST", "/backend-api/conversation/abc", false, {}, false},
      {"GET", "/backend-api/conversations?offset=0&limit=28&order=updated", false, {}, true},
      {"GET", "/backend-api/conversations", false, {}, true},
      {"POST", "/backend-api/conversations?offset=0", false, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(is_send(c.method, c.path), c.send);
    auto id = conversation_record_id(c.method, c.path);
    EXPECT_EQ(id ? std::optional<std::string>(std::string(*id)) : std::nullopt, c.record);
    EXPECT_EQ(is_sidebar(c.method, c.path), c.sidebar);
  }
}

TEST(ChatgptSend, ConversationIdAndUserText) {
  EXPECT_EQ(request_conversation_id(parse(R"({"conversation_id":"c-1"})")), "c-1");
  for (const char* body : {R"({"conversation_id":""})", R"({"conversation_id":null})", R"({"conversation_id":7})", "{}", "[]"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(request_conversation_id(parse(body)));
  }
  struct Case {
    std::string body;
    bool want;
  };
  const std::vector<Case> cases = {
      {R"({"messages":[{"content":{"content_type":"text","parts":["hello"]}}]})", true},
      {R"({"messages":[{"content":{"parts":["  \n "]}}]})", false},
      {R"({"messages":[{"content":{"parts":[{"asset_pointer":"file-1"}]}}]})", false},
      {R"({"messages":[{"content":{"parts":[" "]}}],"partial_query":{"content":{"parts":["typed"]}}})", true},
      {R"({"messages":[{"metadata":{"parts":["x"]},"content":{"parts":[]}}]})", false},
      {R"({"messages":[{"content":{"parts":["\u3000"]}}]})", false},  // ideographic space is blank
      {R"({"partial_query":[[{"content":{"parts":["deep"]}}]]})", true},
      {R"("text")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(has_user_text(parse(c.body)), c.want);
  }
}

TEST(ChatgptSend, PolicyScansOnlyWhatWasTyped) {
  const std::string body = R"({"action":"next","conversation_id":"c@x.io","parent_message_id":"p1","model":"auto",
    "messages":[{"id":"m1","author":{"role":"user"},"metadata":{"note":"a@b.io"},
      "content":{"content_type":"multimodal_text","parts":["hi a@b.io",{"text":"in an object","asset_pointer":"file-service://x"}]}}],
    "partial_query":{"content":{"parts":["draft"]}},"timezone":"Europe/Paris"})";
  const std::string want = R"({"action":"next","conversation_id":"c@x.io","parent_message_id":"p1","model":"auto",
    "messages":[{"id":"m1","author":{"role":"user"},"metadata":{"note":"a@b.io"},
      "content":{"content_type":"multimodal_text","parts":["<hi a@b.io>",{"text":"<in an object>","asset_pointer":"file-service://x"}]}}],
    "partial_query":{"content":{"parts":["<draft>"]}},"timezone":"Europe/Paris"})";
  EXPECT_EQ(visited(request_policy(), body), compact(want));
}

class ChatgptBodies : public kelp_adapters::test_support::StreamTest {};

TEST_F(ChatgptBodies, RedactsASend) {
  bj::value body = parse(R"({"conversation_id":"c","messages":[{"content":{"parts":["mail alice@example.com"]}}]})");
  auto r = redact_request(*engine, scope, body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->redacted, 1u);
  EXPECT_EQ(kelp_text::json::write(body), R"({"conversation_id":"c","messages":[{"content":{"parts":["mail [EMAIL_1]"]}}]})");

  auto failing_vault = std::make_shared<kelp_engine::testing::CountingVault>();
  failing_vault->fail_create = true;
  auto failing = *kelp_engine::Engine::builder().vault(failing_vault).build();
  bj::value again = parse(R"({"messages":[{"content":{"parts":["bob@example.org"]}}]})");
  auto e = redact_request(*failing, scope, again);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "vault: injected");
}

TEST_F(ChatgptBodies, RestoresAStoredConversation) {
  const std::string record = R"({"title": "For [EMAIL_1]", "mapping": {"n1": {"message": {"content": {"parts": ["to [EMAIL_1] and [EMAIL_7]"]}}}}, "n": 1.50})";
  auto r = restore_conversation(*engine, scope, record);
  EXPECT_EQ(r.body, R"({"title":"For alice@example.com","mapping":{"n1":{"message":{"content":{"parts":["to alice@example.com and [EMAIL_7]"]}}}},"n":1.5})");
  EXPECT_EQ(r.report.restored, 2u);
  EXPECT_EQ(r.report.unresolved, 1u);
  // Nothing to restore: still written compact. Not JSON: byte for byte.
  EXPECT_EQ(restore_conversation(*engine, scope, "{ \"a\" : [ 1 ] }").body, R"({"a":[1]})");
  EXPECT_EQ(restore_conversation(*engine, scope, "<html>gateway error</html>").body, "<html>gateway error</html>");
  EXPECT_EQ(restore_conversation(*engine, scope, "<html>gateway error</html>").report, kelp_engine::Report{});
}

TEST_F(ChatgptBodies, RestoresListTitlesInTheirOwnScope) {
  std::vector<std::string> asked;
  TitleRestorer titles = [&](std::string_view id, std::string_view title) {
    asked.emplace_back(id);
    return engine->restore_text(scope, title);
  };
  const std::string list = R"({"items":[{"id":"c1","title":"Mail [EMAIL_1]","update_time":1},{"id":"c2","title":5},
    {"title":"no id [EMAIL_1]"},"junk",{"id":"c3","title":"[EMAIL_1] and [EMAIL_1]"}],"total":3})";
  kelp_adapters::RestoredList r = restore_sidebar(list, titles);
  EXPECT_EQ(r.body, R"({"items":[{"id":"c1","title":"Mail alice@example.com","update_time":1},{"id":"c2","title":5},{"title":"no id [EMAIL_1]"},"junk",{"id":"c3","title":"alice@example.com and alice@example.com"}],"total":3})");
  EXPECT_EQ(r.restored, 3u);
  EXPECT_EQ(asked, (std::vector<std::string>{"c1", "c3"}));

  EXPECT_EQ(restore_sidebar("{ \"total\": 0 }", titles).body, R"({"total":0})");
  EXPECT_EQ(restore_sidebar("{ \"total\": 0 }", titles).restored, 0u);
  EXPECT_EQ(restore_sidebar("not json", titles).body, "not json");
}

}  // namespace
