// Request bodies of the three APIs, redacted through each adapter's request policy and the engine
// and written over the body as sent: values planted where an application puts them (tool
// results in JSON, member names, prompt variables, user ids, secrets named by their member) must
// leave nothing in clear anywhere in what goes out, each value one placeholder throughout, the
// API's own members byte for byte, and restoring must give the body back exactly.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "adapters/anthropic.h"
#include "adapters/generic.h"
#include "adapters/openai_chat.h"
#include "adapters/openai_responses.h"
#include "engine/engine.h"
#include "text/json.h"

namespace {

namespace bj = boost::json;
namespace json = kelp_text::json;
using namespace kelp_adapters;

struct Case {
  const char* name;
  const Adapter* adapter;
  std::string body;
  std::vector<std::string> values;  // planted: none may go out, each gets one placeholder
  std::vector<std::string> kept;    // bytes of the API's own members that must go out as they are
};

// Every text a reader of `body` could see: the body, every string and member name in it, and the
// same again inside strings that are JSON text themselves.
void texts(std::string_view body, std::vector<std::string>& out, int depth = 0) {
  out.emplace_back(body);
  auto doc = json::parse(body);
  if (!doc || depth > 8) return;
  std::vector<const bj::value*> todo{&*doc};
  while (!todo.empty()) {
    const bj::value* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      texts(std::string_view(v->get_string()), out, depth + 1);
    } else if (v->is_array()) {
      for (const bj::value& e : v->get_array()) todo.push_back(&e);
    } else if (v->is_object()) {
      for (const auto& m : v->get_object()) {
        out.emplace_back(m.key());
        todo.push_back(&m.value());
      }
    }
  }
}

// The value with every string that holds a JSON object or array replaced by that value, so that
// two bodies compare equal when they differ only in how JSON text inside strings is escaped.
bj::value canonical(const bj::value& v) {
  if (v.is_string()) {
    const std::string_view s = v.get_string();
    if (auto doc = json::parse(s); doc && doc->is_structured()) return canonical(*doc);
    return v;
  }
  if (v.is_array()) {
    bj::array a;
    for (const bj::value& e : v.get_array()) a.push_back(canonical(e));
    return a;
  }
  if (v.is_object()) {
    bj::object o;
    for (const auto& m : v.get_object()) o[m.key()] = canonical(m.value());
    return o;
  }
  return v;
}

void check(const Case& c) {
  SCOPED_TRACE(c.name);
  auto engine = *kelp_engine::Engine::builder().build();
  const auto scope = kelp_engine::ScopeId::profile("default");

  auto doc = json::parse(c.body);
  ASSERT_TRUE(doc) << doc.error();
  auto report = engine->redact_json(scope, *doc, c.adapter->request_policy());
  ASSERT_TRUE(report) << report.error().message();
  const std::string out = json::write_over(c.body, *doc);
  SCOPED_TRACE(out);

  std::vector<std::string> seen;
  texts(out, seen);
  // Which values the placeholders that go out stand for.
  std::map<std::string, std::set<std::string>> placeholders;
  for (const std::string& t : seen) {
    for (const auto& token : engine->rules()->format.tokens(t)) {
      auto kind = kelp_engine::EntityKind::make(token.kind);
      ASSERT_TRUE(kind);
      auto value = engine->vault().lookup(scope, *kind, token.n);
      ASSERT_TRUE(value && value->has_value()) << t;
      placeholders[**value].insert(std::string(t.substr(token.start, token.end - token.start)));
    }
  }
  for (const std::string& v : c.values) {
    for (const std::string& t : seen) EXPECT_EQ(t.find(v), std::string::npos) << v << " went out in: " << t;
    EXPECT_EQ(placeholders[v].size(), 1u) << v;
  }
  for (const std::string& k : c.kept) EXPECT_NE(out.find(k), std::string::npos) << k;

  auto back = json::parse(out);
  ASSERT_TRUE(back) << back.error();
  (void)engine->restore_json(scope, *back, c.adapter->request_policy());
  EXPECT_EQ(canonical(*back), canonical(*json::parse(c.body)));
  // Byte for byte, unless JSON text inside a string wrote a character as an escape: a restored
  // value is written as JSON writes it.
  if (c.body.find("\\u") == std::string::npos) {
    EXPECT_EQ(json::write_over(c.body, *back), c.body);
  }
}

const Adapter* const kMessages = &anthropic::MESSAGES;
const Adapter* const kChat = &openai_chat::CHAT_COMPLETIONS;
const Adapter* const kResponses = &openai_responses::RESPONSES;
const Adapter* const kGeneric = &generic::OPENAI;

// What json.dumps writes for {"contact":"Jane Roe\n+1 415 555 2671\njohn.doe@example.com",
// "ids":"ssn\t123-45-6789"}, as a JSON string inside the body.
const std::string kToolJson =
    R"("{\"contact\":\"Jane Roe\\n+1 415 555 2671\\njohn.doe@example.com\",\"ids\":\"ssn\\t123-45-6789\",\"n\":1E2}")";
const std::vector<std::string> kToolValues = {"+1 415 555 2671", "john.doe@example.com", "123-45-6789"};

TEST(RequestRedaction, JsonTextInToolResultsIsRedactedAsJson) {
  const std::string escaped_at = R"("{\"to\":\"john.doe\\u0040example.com\"}")";
  const std::string nested = R"("{\"raw\":\"{\\\"to\\\":\\\"john.doe@example.com\\\",\\\"n\\\":1.50}\"}")";
  const Case cases[] = {
      {"Messages tool_result string", kMessages,
       R"({"model":"claude-x","messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":)" +
           kToolJson + R"(}]}]})",
       kToolValues, {R"("tool_use_id":"toolu_1")", R"("model":"claude-x")", R"(\"n\":1E2)"}},
      {"Messages tool_result text block", kMessages,
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":[{"type":"text","text":)" +
           kToolJson + R"(}]}]}]})",
       kToolValues, {R"("tool_use_id":"toolu_1")"}},
      {"Messages escaped at sign", kMessages,
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":)" + escaped_at +
           "}]}]}",
       {"john.doe@example.com"}, {}},
      {"Messages JSON text in JSON text", kMessages,
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":)" + nested + "}]}]}",
       {"john.doe@example.com"}, {R"(1.50)"}},
      {"Chat tool message", kChat,
       R"({"model":"gpt-4o","messages":[{"role":"tool","tool_call_id":"call_1","content":)" + kToolJson + "}]}",
       kToolValues, {R"("tool_call_id":"call_1")"}},
      {"Responses function_call_output", kResponses,
       R"({"model":"gpt-4o","input":[{"type":"function_call_output","call_id":"call_1","output":)" + kToolJson + "}]}",
       kToolValues, {R"("call_id":"call_1")"}},
  };
  for (const Case& c : cases) check(c);
}

TEST(RequestRedaction, MemberNamesOfTheUsersDataAreRedacted) {
  const Case cases[] = {
      {"Messages tool input", kMessages,
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"share","input":{"roles":{"john.doe@example.com":"admin"},"by":"john.doe@example.com"}}]}]})",
       {"john.doe@example.com"}, {R"("id":"toolu_1","name":"share")"}},
      {"Chat tool-call arguments", kChat,
       R"({"messages":[{"role":"assistant","tool_calls":[{"id":"call_1","type":"function","function":{"name":"share","arguments":"{\"roles\":{\"+1 415 555 2671\":\"admin\"},\"by\":\"+1 415 555 2671\"}"}}]}]})",
       {"+1 415 555 2671"}, {R"("name":"share")"}},
      {"Responses function_call arguments", kResponses,
       R"({"input":[{"type":"function_call","call_id":"call_1","name":"share","arguments":"{\"roles\":{\"john.doe@example.com\":\"admin\"},\"by\":\"john.doe@example.com\"}"}]})",
       {"john.doe@example.com"}, {R"("call_id":"call_1","name":"share")"}},
      {"Responses JSON text of a tool result", kResponses,
       R"({"input":[{"type":"function_call_output","call_id":"call_1","output":"{\"john.doe@example.com\":{\"role\":\"admin\"}}"}]})",
       {"john.doe@example.com"}, {}},
      {"Responses prompt variables", kResponses,
       R"({"prompt":{"id":"pmpt_1","variables":{"john.doe@example.com":"owner","by":"john.doe@example.com"}}})",
       {"john.doe@example.com"}, {R"("id":"pmpt_1")"}},
  };
  for (const Case& c : cases) check(c);
}

TEST(RequestRedaction, ProtectedNamesDoNotProtectTheUsersOwnNames) {
  const Case cases[] = {
      {"Responses prompt variables", kResponses,
       R"({"model":"gpt-4o","prompt":{"id":"pmpt_1","version":"2","variables":{"user":"john.doe@example.com","customer":"john.doe@example.com","name":"+1 415 555 2671","detail":"jane@example.org","status":"ssn 123-45-6789","doc":{"type":"input_file","file_id":"file_1"}}}})",
       {"john.doe@example.com", "+1 415 555 2671", "jane@example.org", "123-45-6789"},
       {R"("id":"pmpt_1")", R"({"type":"input_file","file_id":"file_1"})", R"("model":"gpt-4o")"}},
      {"vector store attributes", kGeneric,
       R"({"file_id":"file-1","attributes":{"user":"john.doe@example.com","id":"+1 415 555 2671","region":"eu"}})",
       {"john.doe@example.com", "+1 415 555 2671"}, {R"("region":"eu")"}},
  };
  for (const Case& c : cases) check(c);
}

TEST(RequestRedaction, UserIdMembersHoldingAValueAreRedacted) {
  const Case cases[] = {
      {"Chat user", kChat,
       R"({"model":"gpt-4o","user":"john.doe@example.com","messages":[{"role":"user","content":"I am john.doe@example.com"}]})",
       {"john.doe@example.com"}, {R"("role":"user")"}},
      {"Messages metadata.user_id", kMessages,
       R"({"model":"claude-x","metadata":{"user_id":"john.doe@example.com"},"messages":[{"role":"user","content":"I am john.doe@example.com"}]})",
       {"john.doe@example.com"}, {}},
      {"Responses safety_identifier and user", kResponses,
       R"({"model":"gpt-4o","safety_identifier":"john.doe@example.com","user":"jane@example.org","input":"I am john.doe@example.com"})",
       {"john.doe@example.com", "jane@example.org"}, {}},
      {"opaque ids stay", kChat,
       R"({"model":"gpt-4o","user":"user_7f3a9c","safety_identifier":"8d1e4f0b","messages":[{"role":"user","content":"mail john.doe@example.com"}]})",
       {"john.doe@example.com"}, {R"("user":"user_7f3a9c","safety_identifier":"8d1e4f0b")"}},
      {"Messages opaque user_id stays", kMessages,
       R"({"metadata":{"user_id":"13803d75-b4b5-4c3e-b2a2-6f21399b39b5"},"messages":[{"role":"user","content":"hi"}]})",
       {}, {R"({"user_id":"13803d75-b4b5-4c3e-b2a2-6f21399b39b5"})"}},
  };
  for (const Case& c : cases) check(c);
}

TEST(RequestRedaction, ValuesBesideTextWithoutSpacesAndInEmphasis) {
  const Case cases[] = {
      {"Messages Chinese and Korean", kMessages,
       R"({"messages":[{"role":"user","content":"请联系john.doe@example.com，或者电话+1 415 555 2671谢谢"},{"role":"user","content":[{"type":"text","text":"카드4526018159083012로"}]}]})",
       {"john.doe@example.com", "+1 415 555 2671", "4526018159083012"}, {}},
      {"Chat Markdown emphasis", kChat,
       R"({"messages":[{"role":"user","content":"Mail _john.doe@example.com_ or call *+1 415 555 2671*, not __jane@example.org__."}]})",
       {"john.doe@example.com", "+1 415 555 2671", "jane@example.org"}, {}},
      {"Responses Japanese", kResponses,
       R"({"input":[{"role":"user","content":[{"type":"input_text","text":"メールはjohn.doe@example.comまで"}]}]})",
       {"john.doe@example.com"}, {}},
  };
  for (const Case& c : cases) check(c);
}

TEST(RequestRedaction, SecretsNamedByTheirMember) {
  const Case cases[] = {
      {"Chat tool-call arguments", kChat,
       R"({"messages":[{"role":"assistant","tool_calls":[{"id":"call_1","type":"function","function":{"name":"login","arguments":"{\"user\":\"jd\",\"password\":\"hunter2-horse-battery\"}"}}]}]})",
       {"hunter2-horse-battery"}, {R"(\"user\":\"jd\")"}},
      {"Messages tool input", kMessages,
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"login","input":{"api_key":"Zq8xLr2pWm4kTn7v"}}]}]})",
       {"Zq8xLr2pWm4kTn7v"}, {}},
      {"Responses tool result in JSON", kResponses,
       R"({"input":[{"type":"function_call_output","call_id":"c","output":"{\"db\":{\"client_secret\":\"hunter2-horse-battery\"}}"}]})",
       {"hunter2-horse-battery"}, {}},
  };
  for (const Case& c : cases) check(c);
}

}  // namespace
