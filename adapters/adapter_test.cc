#include "adapters/adapter.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapters/anthropic.h"
#include "adapters/body.h"
#include "adapters/generic.h"
#include "adapters/openai_chat.h"
#include "adapters/openai_responses.h"
#include "adapters/test_support.h"

namespace {

namespace bj = boost::json;
using namespace kelp_adapters;
using kelp_adapters::test_support::parse;
namespace ts = kelp_adapters::test_support;

TEST(Route, PicksTheAdapterByProviderAndPath) {
  struct Case {
    bool openai;
    std::string_view path;
    std::string_view want;
  };
  const Case cases[] = {
      {false, "v1/messages", "anthropic_messages"},
      {false, "v1/chat/completions", "anthropic_messages"},
      {false, "", "anthropic_messages"},
      {true, "v1/chat/completions", "openai_chat"},
      {true, "/v1/chat/completions", "openai_chat"},
      {true, "v1/chat/completions/", "generic"},
      {true, "V1/chat/completions", "generic"},
      {true, "v1/responses", "openai_responses"},
      {true, "//v1/responses", "openai_responses"},
      {true, "v1/responses/resp_123/input_items", "openai_responses"},
      {true, "v1/responsesX", "generic"},
      {true, "v1/embeddings", "generic"},
      {true, "", "generic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    const Adapter& a = route(c.openai, c.path);
    EXPECT_EQ(a.name(), c.want);
    EXPECT_EQ(a.is_generic(), c.want == "generic");
    EXPECT_EQ(a.provider(), c.openai ? ProviderKind::open_ai : ProviderKind::anthropic);
  }
}

TEST(Route, ResponsePolicyFollowsTheFlag) {
  for (const Adapter* a : {&route(false, "v1/messages"), &route(true, "v1/chat/completions"),
                           &route(true, "v1/responses")}) {
    SCOPED_TRACE(a->name());
    EXPECT_EQ(&a->request_policy(), &a->response_policy(true));
    EXPECT_NE(&a->response_policy(true), &a->response_policy(false));
  }
  const Adapter& g = route(true, "v1/embeddings");
  EXPECT_EQ(&g.response_policy(false), &g.request_policy());
}

TEST(Route, ModelIsTheStringMember) {
  const Adapter& a = route(true, "v1/embeddings");
  EXPECT_EQ(a.model(parse(R"({"model":"text-embedding-3-small"})")), "text-embedding-3-small");
  EXPECT_EQ(a.model(parse(R"({"model":3})")), std::nullopt);
  EXPECT_EQ(a.model(parse(R"([])")), std::nullopt);
}

TEST(Hint, CompactArrayOfThePartsPresent) {
  const bj::value a = "system prompt", b = parse(R"([{"type":"text","text":"hi there"}])");
  EXPECT_EQ(hint({nullptr, nullptr}), std::nullopt);
  EXPECT_EQ(hint({&a, nullptr}), R"(["system prompt"])");
  EXPECT_EQ(hint({nullptr, &b}), R"([[{"type":"text","text":"hi there"}]])");
  EXPECT_EQ(hint({&a, &b}), R"(["system prompt",[{"type":"text","text":"hi there"}]])");
}

TEST(Count, NestedMatchesCountTwice) {
  const bj::value v = parse(R"({"type":"image","content":[{"type":"image"},{"type":"text"},"image"]})");
  EXPECT_EQ(count_types(v, {"image"}), 2u);
  EXPECT_EQ(count_types(v, {"image", "text"}), 3u);
  EXPECT_EQ(count_types(parse(R"({"type":["image"]})"), {"image"}), 0u);
  EXPECT_EQ(count_types(parse(R"("image")"), {"image"}), 0u);
}

TEST(Generic, AnswersWithoutLookingAtTheBody) {
  const Adapter& g = generic::OPENAI;
  bj::value body = parse(R"({"model":"m","input":[{"type":"input_image"}],"instructions":"x"})");
  const bj::value before = body;
  EXPECT_EQ(g.unsupported_parts(body), 0u);
  EXPECT_FALSE(g.prepend_instruction(body, "note"));
  EXPECT_EQ(body, before);
  EXPECT_EQ(g.conversation_hint(body), std::nullopt);
  EXPECT_EQ(g.previous_response_id(parse(R"({"previous_response_id":"resp_1"})")), std::nullopt);
  EXPECT_FALSE(g.inline_document(parse(R"({"type":"input_file","file_data":"QQ=="})").get_object()));
}

TEST(Generic, PolicyLeavesProtocolMembersAlone) {
  const std::string got = ts::visited(generic::OPENAI.request_policy(), R"({
    "model":"text-embedding-3-small","user":"u-1","encoding_format":"float",
    "input":["mail me at a@example.com",{"text":"x","id":"i","type":"t"}],
    "metadata":{"note":"n"},"dimensions":3})");
  EXPECT_EQ(got, ts::compact(R"({
    "model":"text-embedding-3-small","user":"<u-1>","encoding_format":"float",
    "input":["<mail me at a@example.com>",{"text":"<x>","id":"i","type":"t"}],
    "metadata":{"note":"n"},"dimensions":3})"));
}

TEST(ErrorBodies, InEachProvidersShape) {
  struct Case {
    ErrorKind kind;
    std::string_view openai_type, anthropic_type;
  };
  const Case cases[] = {
      {ErrorKind::invalid_request, "invalid_request_error", "invalid_request_error"},
      {ErrorKind::unsupported, "invalid_request_error", "invalid_request_error"},
      {ErrorKind::too_large, "invalid_request_error", "request_too_large"},
      {ErrorKind::upstream, "api_error", "api_error"},
      {ErrorKind::internal, "kelp_error", "kelp_error"},
      {ErrorKind::refused, "invalid_request_error", "invalid_request_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    const std::string msg = "Kelp doesn't support this API route.";
    const std::string openai = R"({"error":{"message":"Kelp doesn't support this API route.","type":")" +
                               std::string(c.openai_type) + R"(","param":null,"code":null}})";
    EXPECT_EQ(kelp_text::json::write(generic::openai_error(c.kind, msg)), openai);
    for (std::string_view path : {"v1/chat/completions", "v1/responses", "v1/files"}) {
      EXPECT_EQ(kelp_text::json::write(route(true, path).error_body(c.kind, msg)), openai);
    }
    EXPECT_EQ(kelp_text::json::write(route(false, "v1/messages").error_body(c.kind, msg)),
              R"({"type":"error","error":{"type":")" + std::string(c.anthropic_type) + R"(","message":")" + msg +
                  R"("}})");
  }
}

}  // namespace
