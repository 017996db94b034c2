#include "proxy/gateway/headers.h"

#include <gtest/gtest.h>

namespace kelp_proxy::handler {
namespace {

TEST(Headers, RequestFieldsCrossWithoutConnectionFieldsOrAcceptEncoding) {
  const Headers in = {{"Host", "127.0.0.1:8787"},  {"Accept-Encoding", "gzip"}, {"connection", "keep-alive"},
                      {"content-length", "12"},    {"X-Custom", "a"},          {"anthropic-version", "2023-06-01"},
                      {"x-custom", "b"},           {"TE", "trailers"},         {"transfer-encoding", "chunked"},
                      {"keep-alive", "timeout=5"}, {"upgrade", "h2c"},         {"proxy-authorization", "Basic x"},
                      {"authorization", "Bearer sk-proj-1"}};
  const Headers want = {{"x-custom", "a"}, {"anthropic-version", "2023-06-01"}, {"x-custom", "b"},
                        {"authorization", "Bearer sk-proj-1"}};
  EXPECT_EQ(forward_headers(in), want);
}

TEST(Headers, AnswerFieldsCrossWithoutConnectionFieldsOrContentEncoding) {
  const Headers in = {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}, {"Content-Length", "5"},
                      {"Set-Cookie", "a=1"},                {"Set-Cookie", "b=2"},        {"request-id", "req_1"},
                      {"accept-encoding", "gzip"},          {"Transfer-Encoding", "chunked"}};
  const Headers want = {{"content-type", "application/json"}, {"set-cookie", "a=1"}, {"set-cookie", "b=2"},
                        {"request-id", "req_1"},              {"accept-encoding", "gzip"}};
  EXPECT_EQ(response_headers(in), want);
}

TEST(Headers, AnAnthropicKeyGivenAsBearerTokenMovesToXApiKey) {
  struct Case {
    std::string_view name;
    Headers in;
    Headers want;
  };
  const std::string key = "sk-ant-api03-abcdef";
  const Case cases[] = {
      {"moved", {{"a", "1"}, {"authorization", "Bearer " + key}}, {{"a", "1"}, {"x-api-key", key}}},
      {"scheme in any case", {{"authorization", "bEARER " + key}}, {{"x-api-key", key}}},
      {"trailing space trimmed", {{"authorization", "Bearer " + key + "  "}}, {{"x-api-key", key}}},
      {"two spaces: unchanged", {{"authorization", "Bearer  " + key}}, {{"authorization", "Bearer  " + key}}},
      {"other token stays", {{"authorization", "Bearer sk-ant-oat01-xyz"}}, {{"authorization", "Bearer sk-ant-oat01-xyz"}}},
      {"other scheme stays", {{"authorization", "Basic " + key}}, {{"authorization", "Basic " + key}}},
      {"no space", {{"authorization", "Bearer"}}, {{"authorization", "Bearer"}}},
      {"short rest", {{"authorization", "Bearer sk-ant"}}, {{"authorization", "Bearer sk-ant"}}},
      {"x-api-key already there",
       {{"x-api-key", "given"}, {"authorization", "Bearer " + key}},
       {{"x-api-key", "given"}, {"authorization", "Bearer " + key}}},
      {"only the first value counts; all go",
       {{"authorization", "Bearer " + key}, {"b", "2"}, {"authorization", "Basic zzz"}},
       {{"b", "2"}, {"x-api-key", key}}},
      {"first value not a key",
       {{"authorization", "Basic zzz"}, {"authorization", "Bearer " + key}},
       {{"authorization", "Basic zzz"}, {"authorization", "Bearer " + key}}},
      {"not visible ASCII", {{"authorization", "Bearer " + key + "\x01"}}, {{"authorization", "Bearer " + key + "\x01"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h = c.in;
    bearer_key_to_x_api_key(h);
    EXPECT_EQ(h, c.want);
  }
}

}  // namespace
}  // namespace kelp_proxy::handler
