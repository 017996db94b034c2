#include "adapters/claude_json.h"

#include <gtest/gtest.h>

#include "adapters/test_support.h"
#include "engine/engine.h"

namespace {

using namespace kelp_adapters::claude_json;

class ClaudeJson : public kelp_adapters::test_support::StreamTest {
 protected:
  // Each id has a scope of its own; only "c1" and "s1" are the test's scope.
  ScopeLookup lookup = [this](std::string_view id) {
    asked.emplace_back(id);
    return id == "c1" || id == "s1" ? scope : kelp_engine::ScopeId::profile("elsewhere");
  };
  std::vector<std::string> asked;
};

TEST_F(ClaudeJson, RedactsAndRestoresRecords) {
  const std::string record = R"({"uuid":"c1","name":"Mail for alice@example.com","model":"claude-x",
    "content":[{"type":"text","text":"hi alice@example.com"},{"type":"tool_use","id":"t","name":"f","input":{"to":"alice@example.com"}}]})";
  auto r = redact_json(*engine, scope, record);
  ASSERT_TRUE(r) << r.error();
  // Only the redacted strings change; the record's own layout goes out as it came.
  EXPECT_EQ(r->body, R"({"uuid":"c1","name":"Mail for [EMAIL_1]","model":"claude-x",
    "content":[{"type":"text","text":"hi [EMAIL_1]"},{"type":"tool_use","id":"t","name":"f","input":{"to":"[EMAIL_1]"}}]})");
  EXPECT_EQ(r->report.redacted, 3u);

  auto back = restore_json(*engine, scope, r->body);
  EXPECT_EQ(back.body, kelp_adapters::test_support::compact(record));
  EXPECT_EQ(back.report.restored, 3u);
  // Nothing to restore: still compact. Not JSON: byte for byte, and redacting it fails.
  EXPECT_EQ(restore_json(*engine, scope, "{ \"a\": 1 }").body, R"({"a":1})");
  EXPECT_EQ(restore_json(*engine, scope, "Internal Server Error").body, "Internal Server Error");
  auto bad = redact_json(*engine, scope, "Internal Server Error");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());
}

TEST_F(ClaudeJson, FirstSessionMessage) {
  EXPECT_EQ(first_session_message(R"({"first_session_message":"hello"})"), "hello");
  EXPECT_EQ(first_session_message(R"({"first_session_message":""})"), "");
  EXPECT_FALSE(first_session_message(R"({"first_session_message":3})"));
  EXPECT_FALSE(first_session_message(R"({})"));
  EXPECT_FALSE(first_session_message("not json"));
}

TEST_F(ClaudeJson, RestoresTheChatListInEachEntrysScope) {
  struct Case {
    std::string name, body, want;
    std::size_t restored;
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {"bare array",
       R"([{"uuid":"c1","name":"To [EMAIL_1]","summary":"[EMAIL_1]"},{"uuid":"c2","name":"To [EMAIL_1]"}])",
       R"([{"uuid":"c1","name":"To alice@example.com","summary":"alice@example.com"},{"uuid":"c2","name":"To [EMAIL_1]"}])", 2,
       {"c1", "c2"}},
      {"object with data", R"({"data":[{"session_id":"s1","title":"[EMAIL_1]"}],"has_more":false})",
       R"({"data":[{"session_id":"s1","title":"alice@example.com"}],"has_more":false})", 1, {"s1"}},
      {"one entry", R"({"uuid":"c1","title":"[EMAIL_1]"})", R"({"uuid":"c1","title":"alice@example.com"})", 1, {"c1"}},
      {"data that is no array", R"({"uuid":"c1","data":{"x":1},"name":"[EMAIL_1]"})",
       R"({"uuid":"c1","data":{"x":1},"name":"alice@example.com"})", 1, {"c1"}},
      {"uuid that is a number", R"([{"uuid":5,"session_id":"s1","name":"[EMAIL_1]"}])",
       R"([{"uuid":5,"session_id":"s1","name":"[EMAIL_1]"}])", 0, {}},
      {"id without names", R"([{"uuid":"c1","model":"m"}])", R"([{"uuid":"c1","model":"m"}])", 0, {"c1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asked.clear();
    kelp_adapters::RestoredList r = restore_sidebar(*engine, lookup, c.body);
    EXPECT_EQ(r.body, c.want);
    EXPECT_EQ(r.restored, c.restored);
    EXPECT_EQ(asked, c.asked);
  }
  EXPECT_EQ(restore_sidebar(*engine, lookup, "<html>").body, "<html>");
}

}  // namespace
