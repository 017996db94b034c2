#include "proxy/bridge/json_body.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "proxy/bridge/bridge_testing.h"

namespace kelp_proxy::json_body {
namespace {

namespace conf = kelp_text::conf;
using bridge_testing::body_of;
using bridge_testing::request_of;
using bridge_testing::run_sync;

TEST(JsonBody, ContentTypesThatNameJson) {
  struct Case {
    std::optional<std::string_view> type;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/merge-patch+json", true},
      {" application/json ", true},
      {"application/+json", false},
      {"application/jsonx", false},
      {"text/json", false},
      {"text/plain", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_json_type(c.type), c.json) << (c.type ? *c.type : "(none)");
}

struct Named {
  std::string name;
  int count = 0;
};
const conf::Field<Named> kNamedFields[] = {
    {"name", [](const conf::Value& v, Named& n) { return conf::read_into(conf::read_text(v), n.name); }, true},
    {"count", [](const conf::Value& v, Named& n) { return conf::read_into(conf::read_u32(v), n.count); }},
};
conf::Status read_named(const conf::Value& v, Named& out) {
  return conf::read_record<Named>(v, "struct Named", kNamedFields, out);
}

// What a body gets: the status of its refusal and the start of its text, or 200 for a record.
struct Outcome {
  int status;
  std::string text;
};
Outcome read(std::string body, std::string_view type = "application/json", std::size_t limit = kDefaultLimit) {
  Headers h;
  if (!type.empty()) h.push_back({"content-type", std::string(type)});
  HttpRequest r = request_of("POST", "/x", std::move(h), std::move(body));
  auto v = run_sync(value(r, limit));
  if (!v) return {v.error().status, body_of(v.error())};
  auto rec = record<Named>(*v, read_named);
  if (!rec) return {rec.error().status, body_of(rec.error())};
  return {200, rec->name + "/" + std::to_string(rec->count)};
}

TEST(JsonBody, EachFaultHasItsStatusAndText) {
  struct Case {
    const char* what;
    std::string body;
    std::string_view type;
    int status;
    std::string text_starts;
  } cases[] = {
      {"a record", R"({"name":"a","count":2})", "application/json", 200, "a/2"},
      {"not declared as JSON", R"({"name":"a"})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"no content type", R"({"name":"a"})", "", 415, "Expected request with `Content-Type: application/json`"},
      {"a lone brace", "{", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"empty", "", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"trailing text", R"({"name":"a"} x)", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"nested too deep", std::string(129, '[') + std::string(129, ']'), "application/json", 400,
       "Failed to parse the request body as JSON: "},
      {"a bare number", "7", "application/json", 422, "Failed to deserialize the JSON body into the target type: "},
      {"missing required member", R"({"count":1})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"wrong type", R"({"name":"a","count":"2"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"repeated member", R"({"name":"a","name":"b"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `name`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome got = read(c.body, c.type);
    EXPECT_EQ(got.status, c.status);
    EXPECT_TRUE(got.text.starts_with(c.text_starts)) << got.text;
  }
}

TEST(JsonBody, TheLimitIsInclusive) {
  const std::string pad(100, ' ');
  const std::string body = R"({"name":"a"})" + pad;
  EXPECT_EQ(read(body, "application/json", body.size()).status, 200);
  const Outcome over = read(body, "application/json", body.size() - 1);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.text, "Failed to buffer the request body: length limit exceeded");
}

TEST(JsonBody, RejectionsArePlainText) {
  const HttpResponse r = rejection(415, "x");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace kelp_proxy::json_body
