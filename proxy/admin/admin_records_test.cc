// The request records on their three roads: an IPC argument, a JSON body, a query string.
#include "proxy/admin/admin_records.h"

#include <gtest/gtest.h>

#include "text/json.h"

namespace kelp_proxy::admin {
namespace {

// Which record a case reads.
enum class Rec { doc, test, verify, dictionary, filter, rules };

// One reading on one road: the refusal text, or "" when it reads.
template <class R>
std::pair<std::string, std::string> both(std::string_view json) {
  std::pair<std::string, std::string> out;
  auto value = kelp_text::json::parse(json);
  if (value) {
    auto r = from_ipc<R>(*value);
    if (!r) out.first = r.error();
  } else {
    out.first = "(not JSON)";
  }
  auto b = from_body<R>(json);
  if (!b) out.second = std::to_string(b.error().status) + " " + std::get<std::string>(b.error().body);
  return out;
}

std::pair<std::string, std::string> read(Rec rec, std::string_view json) {
  switch (rec) {
    case Rec::doc: return both<DocReadRequest>(json);
    case Rec::test: return both<TestRequest>(json);
    case Rec::verify: return both<VerifyRequest>(json);
    case Rec::dictionary: return both<DictionaryImport>(json);
    case Rec::filter: return both<ActivityFilter>(json);
    case Rec::rules: return both<RulesBody>(json);
  }
  return {};
}

constexpr std::string_view k422 = "422 Failed to deserialize the JSON body into the target type: ";

TEST(AdminRecords, RefusalsOnTheIpcAndBodyRoads) {
  struct Case {
    Rec rec;
    const char* json;
    const char* ipc;   // the message alone
    std::string body;  // status and text of the body's refusal
  };
  const Case cases[] = {
      // missing
      {Rec::doc, "{}", "missing field `data`", std::string(k422) + "missing field `data` at line 1 column 2"},
      {Rec::dictionary, R"({"type":"X"})", "missing field `text`",
       std::string(k422) + "missing field `text` at line 1 column 12"},
      {Rec::verify, "{\"provider\":\"openai\"}", "missing field `api_key`",
       std::string(k422) + "missing field `api_key` at line 1 column 21"},
      // wrong type, with the path and the place in a body of several lines
      {Rec::doc, R"({"data": 5})", "invalid type: integer `5`, expected a string",
       std::string(k422) + "data: invalid type: integer `5`, expected a string at line 1 column 10"},
      {Rec::verify, "{\n  \"provider\": \"openai\",\n  \"api_key\": null\n}", "invalid type: null, expected a string",
       std::string(k422) + "api_key: invalid type: null, expected a string at line 3 column 17"},
      {Rec::verify, R"("x")", "invalid type: string \"x\", expected struct VerifyRequest",
       std::string(k422) + "invalid type: string \"x\", expected struct VerifyRequest at line 1 column 3"},
      {Rec::dictionary, R"({"text":"a","format":"csv","type":"X","match_case":"yes"})",
       "invalid type: string \"yes\", expected a boolean",
       std::string(k422) + "match_case: invalid type: string \"yes\", expected a boolean at line 1 column 56"},
      {Rec::filter, R"({"limit":"abc"})", "invalid type: string \"abc\", expected u32",
       std::string(k422) + "limit: invalid type: string \"abc\", expected u32 at line 1 column 14"},
      // a container of the wrong type is refused at its opening bracket, not after it
      {Rec::doc, R"({"data": [1, 2]})", "invalid type: sequence, expected a string",
       std::string(k422) + "data: invalid type: sequence, expected a string at line 1 column 10"},
      {Rec::verify, "{\n  \"provider\": {\"a\": [1]},\n  \"api_key\": \"k\"\n}", "invalid type: map, expected a string",
       std::string(k422) + "provider: invalid type: map, expected a string at line 2 column 15"},
      {Rec::dictionary, R"({"text":"a","format":"csv","type":"X","match_case":[true]})",
       "invalid type: sequence, expected a boolean",
       std::string(k422) + "match_case: invalid type: sequence, expected a boolean at line 1 column 52"},
      // unknown variant
      {Rec::dictionary, R"({"text":"a","format":"xml","type":"X"})", "unknown variant `xml`, expected one of `csv`, `yaml`, `text`",
       std::string(k422) + "format: unknown variant `xml`, expected one of `csv`, `yaml`, `text` at line 1 column 26"},
      {Rec::filter, R"({"outcome":"ok"})",
       "unknown variant `ok`, expected one of `sent`, `warned`, `blocked`, `audited`, `passed`, `error`, `rate_limited`",
       std::string(k422) +
           "outcome: unknown variant `ok`, expected one of `sent`, `warned`, `blocked`, `audited`, `passed`, `error`, "
           "`rate_limited` at line 1 column 15"},
      // arrays short and long
      {Rec::doc, "[]", "invalid length 0, expected struct DocReadRequest with 1 element",
       std::string(k422) + "invalid length 0, expected struct DocReadRequest with 1 element at line 1 column 2"},
      {Rec::test, "[]", "invalid length 0, expected struct Raw with 2 elements",
       std::string(k422) + "invalid length 0, expected struct Raw with 2 elements at line 1 column 2"},
      {Rec::doc, R"(["a","b"])", "invalid length 2, expected fewer elements in array",
       "400 Failed to parse the request body as JSON: trailing characters at line 1 column 9"},
      // repeated
      {Rec::doc, R"({"data":"a","data":"b"})", "", "422 Failed to deserialize the JSON body into the target type: "
                                                    "duplicate field `data` at line 1 column 18"},
      // a rules document inside or whole
      {Rec::test, R"({"text":"x","rules":5})", "invalid type: integer `5`, expected struct RulesFile",
       std::string(k422) + "rules: invalid type: integer `5`, expected struct RulesFile at line 1 column 21"},
      {Rec::rules, R"("x")", "invalid type: string \"x\", expected struct RulesFile",
       std::string(k422) + "invalid type: string \"x\", expected struct RulesFile at line 1 column 3"},
      // not JSON
      {Rec::doc, R"({"data":)", "(not JSON)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto [ipc, body] = read(c.rec, c.json);
    EXPECT_EQ(ipc, c.ipc);
    if (c.body.empty()) {
      EXPECT_EQ(body.rfind("400 Failed to parse the request body as JSON: ", 0), 0u) << body;
    } else {
      EXPECT_EQ(body, c.body);
    }
  }
}

TEST(AdminRecords, ReadingsThatSucceed) {
  auto d = from_ipc<DictionaryImport>(*kelp_text::json::parse(R"({"text":"a","format":"csv","type":"X","comment":[1]})"));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->format, kelp_config::dictionary::ListFormat::csv);
  EXPECT_FALSE(d->match_case);
  EXPECT_FALSE(d->replace);

  auto doc = from_body<DocReadRequest>(R"(["data:application/pdf;base64,JVBERi0="])");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->data, "data:application/pdf;base64,JVBERi0=");

  auto v = from_ipc<VerifyRequest>(*kelp_text::json::parse(R"({"provider":"openai","api_key":"k"})"));
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->model);

  // A test without rules, or with null, uses those in force; rules without an allowlist get the
  // built-in one, an empty list stays empty.
  for (const char* json : {R"({"text":"x"})", R"({"text":"x","rules":null})"}) {
    auto t = from_ipc<TestRequest>(*kelp_text::json::parse(json));
    ASSERT_TRUE(t) << json;
    EXPECT_FALSE(t->rules);
  }
  auto t = from_body<TestRequest>(R"({"text":"x","rules":{"dictionary":[]}})");
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->rules);
  EXPECT_EQ(t->rules->allowlist, kelp_engine::default_allowlist());
  t = from_body<TestRequest>(R"({"text":"x","rules":{"allowlist":[]}})");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->rules->allowlist.empty());
}

TEST(AdminRecords, QueryStrings) {
  const std::pair<const char*, const char*> imports[] = {
      {"", ""},
      {"replace=true&x=1", ""},
      {"re%70lace=tru%65", ""},  // names and values are percent-decoded
      {"replace=yes", "replace: provided string was not `true` or `false`"},
      {"replace=1", "replace: provided string was not `true` or `false`"},
      {"replace=", "replace: provided string was not `true` or `false`"},
      {"replace=true&replace=false", "duplicate field `replace`"},
  };
  for (const auto& [query, want] : imports) {
    auto q = import_query(query);
    EXPECT_EQ(q ? std::string() : q.error(), want) << query;
  }
  EXPECT_TRUE(import_query("replace=true")->replace);
  EXPECT_TRUE(import_query("re%70lace=tru%65")->replace);
  EXPECT_FALSE(import_query("")->replace);

  const std::pair<const char*, const char*> filters[] = {
      {"limit=50000", ""},
      {"limit=abc", "limit: invalid digit found in string"},
      {"limit=", "limit: cannot parse integer from empty string"},
      {"offset=99999999999", "offset: number too large to fit in target type"},
      {"outcome=ok", "outcome: unknown variant `ok`, expected one of `sent`, `warned`, `blocked`, `audited`, "
                     "`passed`, `error`, `rate_limited`"},
  };
  for (const auto& [query, want] : filters) {
    auto f = activity_query(query);
    EXPECT_EQ(f ? std::string() : f.error(), want) << query;
  }
  EXPECT_EQ(activity_query("limit=50000")->effective_limit(), 10'000u);
  const HttpResponse r = query_rejection("replace: provided string was not `true` or `false`");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(std::get<std::string>(r.body),
            "Failed to deserialize query string: replace: provided string was not `true` or `false`");
}

}  // namespace
}  // namespace kelp_proxy::admin
