#include "proxy/gateway/refusal.h"

#include <gtest/gtest.h>

#include "proxy/core/core.h"
#include "proxy/core/core_test_fixture.h"

namespace kelp_proxy::handler {
namespace {

using kelp_adapters::route;

TEST(Refusal, EachCodeHasItsStatusKindAndMessage) {
  struct Case {
    Code code;
    std::uint16_t status;
    ErrorKind kind;
    std::string_view message;
  };
  const Case cases[] = {
      {Code::proxy_paused, 503, ErrorKind::refused, "Kelp is paused."},
      {Code::provider_disabled, 403, ErrorKind::refused, "The openai provider is turned off in Kelp."},
      {Code::too_large, 413, ErrorKind::too_large, "The request body is larger than the proxy allows."},
      {Code::not_json, 415, ErrorKind::invalid_request, "Only JSON request bodies are supported."},
      {Code::invalid_json, 400, ErrorKind::invalid_request, "The request body is not valid JSON, so it was not forwarded."},
      {Code::redaction_failed, 500, ErrorKind::internal, "Redaction failed, so the request was not sent."},
      {Code::upstream_unreachable, 502, ErrorKind::upstream, "Kelp could not reach the openai API."},
      {Code::upstream_cut, 502, ErrorKind::upstream, "The openai API response was cut off."},
      {Code::unreadable_body, 400, ErrorKind::invalid_request, "The request body could not be read."},
      {Code::invalid_path, 400, ErrorKind::invalid_request,
       "Kelp does not forward request paths with \".\" or \"..\" segments."},
  };
  for (const Case& c : cases) {
    const Refusal r = refusal(c.code, "openai");
    EXPECT_EQ(r.code, code_text(c.code));
    EXPECT_EQ(r.status, c.status) << r.code;
    EXPECT_EQ(r.kind, c.kind) << r.code;
    EXPECT_EQ(r.message, c.message);
  }
  const Refusal blocked = refusal(Code::blocked_unsupported, "openai", unreadable_document_message("the file is broken"));
  EXPECT_EQ(blocked.status, 422);
  EXPECT_EQ(blocked.kind, ErrorKind::unsupported);
  EXPECT_EQ(blocked.message, "An attached PDF could not be read for redaction: the file is broken. The request was not sent.");
}

TEST(Refusal, TheAnswerIsTheProvidersErrorShapeWithoutTheCode) {
  const HttpResponse a = error_response(route(false, "v1/messages"), 413, ErrorKind::too_large, "Too big.");
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.headers, (Headers{{"content-type", "application/json"}}));
  EXPECT_EQ(std::get<std::string>(a.body),
            R"({"type":"error","error":{"type":"request_too_large","message":"Too big."}})");
  const HttpResponse o = error_response(route(true, "v1/chat/completions"), 502, ErrorKind::upstream, "Gone.");
  EXPECT_EQ(std::get<std::string>(o.body),
            R"({"error":{"message":"Gone.","type":"api_error","param":null,"code":null}})");
}

TEST(Refusal, RecordsTheCodeAndReplacesOutcomeAndError) {
  test_support::CoreFixture f;
  auto core = f.start();
  ASSERT_TRUE(core);
  ActivityRecord warned = ActivityRecord::make("openai", "openai_chat", "redact", f.now);
  warned.outcome = Outcome::warned;
  warned.error = "document_unreadable";
  refuse(*core, route(true, "v1/chat/completions"), warned, refusal(Code::blocked_unsupported, "openai", "x"));
  ActivityRecord limited = ActivityRecord::make("openai", "openai_chat", "redact", f.now + 1);
  limited.outcome = Outcome::rate_limited;
  limited.upstream_status = 429;
  refuse(*core, route(true, "v1/chat/completions"), limited, refusal(Code::upstream_cut, "openai"));

  const std::vector<ActivityRecord> rows = core->activity.list({}).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].outcome, Outcome::error);
  EXPECT_EQ(rows[0].error, "upstream_cut");
  EXPECT_EQ(rows[0].upstream_status, 429);
  EXPECT_EQ(rows[1].outcome, Outcome::blocked);
  EXPECT_EQ(rows[1].error, "blocked_unsupported");
}

}  // namespace
}  // namespace kelp_proxy::handler
