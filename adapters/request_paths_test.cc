// Request bodies of the APIs redacted under each adapter's request policy from their bytes
// (Engine::redact_body) and through the document path: the same bytes out, counts, vault calls
// and recorder lines, for the policies as they are (the Messages policy reads a block's "type",
// which may stand after the member it decides).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/anthropic.h"
#include "adapters/generic.h"
#include "adapters/openai_chat.h"
#include "adapters/openai_responses.h"
#include "engine/body_check_testing.h"
#include "engine/engine.h"

namespace {

using namespace kelp_adapters;

const std::vector<std::string> kBodies = {
    // Messages: a tool's name beside its type (before and after), thinking, an image by address,
    // tool input as the user's data, a tool result holding JSON text
    R"({"model":"m","system":"mail ann.lee@example.com","messages":[{"role":"user","content":[
      {"type":"text","text":"call +1 415 555 2671"},
      {"name":"lookup_bob@example.org","type":"tool_use","id":"t1","input":{"to":"carl@example.com","n":4111111111111111}},
      {"type":"tool_use","name":"dana@example.com","input":{"dana@example.com":"x"}},
      {"type":"thinking","thinking":"erin@example.com","signature":"s"},
      {"type":"image","source":{"type":"url","url":"https://example.com/a?mail=fay@example.com"}},
      {"type":"tool_result","tool_use_id":"t1","content":"{\"rows\":[{\"mail\":\"gus@example.com\",\"ssn\":\"123-45-6789\"}]}"}]}],
      "tools":[{"name":"send_ann.lee@example.com","input_schema":{"type":"object"}}],"metadata":{"user_id":"hal@example.com"}})",
    // Chat Completions: tool calls with arguments as JSON text, a tool message, a user name
    R"({"model":"gpt","user":"ivy@example.com","messages":[{"role":"system","content":"You help."},
      {"role":"user","name":"jon","content":"my card 4111 1111 1111 1111, mail kim@example.com"},
      {"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"send","arguments":"{\"to\":\"kim@example.com\",\"cc\":[\"lou@example.com\"]}"}}]},
      {"role":"tool","tool_call_id":"c1","content":"sent to kim@example.com\nlog: {\"status\": \"ok\", \"to\": \"max@example.com\"}"}]})",
    // Responses: input items, a prompt's variables, instructions
    R"({"model":"o","instructions":"reply to ned@example.com","prompt":{"id":"p","variables":{"ned@example.com":"oli@example.com","n":"4111111111111111"}},
      "input":[{"role":"user","content":[{"type":"input_text","text":"IBAN DE89 3704 0044 0532 0130 00"}]},
      {"type":"function_call","call_id":"f","name":"pay","arguments":"{\"iban\":\"DE89370400440532013000\"}"},
      {"type":"function_call_output","call_id":"f","output":"paid \u0070at@example.com"}]})",
    // escapes, pasted placeholders, a secret named by its member, layout
    "{\n  \"messages\": [ { \"role\" : \"user\", \"content\" : \"[EMAIL_2] and quinn\\u0040example.com\\n\\t\\\"q\\\"\" } ],\n"
    "  \"password\": \"hunter2hunter2\"\n}",
    // not JSON, and a member named twice
    R"({"messages":[{"role":"user","content":"x"}])",
    R"({"messages":[],"messages":[{"role":"user","content":"rob@example.com"}]})",
};

TEST(RequestPaths, EveryAdapterPolicyGivesWhatTheDocumentPathGives) {
  const auto rules = kelp_engine::Engine::builder().build().value()->rules();
  const std::vector<const Adapter*> adapters = {&anthropic::MESSAGES, &openai_chat::CHAT_COMPLETIONS,
                                                &openai_responses::RESPONSES, &generic::OPENAI};
  for (const Adapter* adapter : adapters) {
    for (const std::string& body : kBodies) {
      const auto o = kelp_engine::testing::both_paths(rules, body, adapter->request_policy());
      EXPECT_EQ(o.pass, o.document) << adapter->name() << "\n" << body;
    }
  }
}

}  // namespace
