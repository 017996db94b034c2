#include "web/records.h"

#include <gtest/gtest.h>

#include <string>

namespace kelp_web {
namespace {

using decide::WebRequest;

TEST(WebRequestRecord, Decodes) {
  struct Case {
    std::string_view json;
    WebRequest want;
  };
  const Case cases[] = {
      {R"({"site":"claude.ai","method":"post","path":"/p"})", {"claude.ai", "post", "/p"}},
      {R"({"path":"/p","body":null,"draft":null,"method":"GET","site":"s"})", {"s", "GET", "/p"}},
      {R"({"site":"s","method":"m","path":"/p","body":"Zm9v","draft":"d1","kelp_files":18446744073709551615,"tab":3})",
       {"s", "m", "/p", "Zm9v", "d1", 18446744073709551615u}},
  };
  for (const Case& c : cases) EXPECT_EQ(decide::decode_web_request(c.json), c.want) << c.json;
}

TEST(WebRequestRecord, Refuses) {
  const std::string_view cases[] = {
      R"({"site":"s","method":"m"})",
      R"({"site":"s","site":"s","method":"m","path":"/p"})",
      R"({"site":"s","method":"m","path":"/p","tab":{"x":1,"x":2}})",  // the text is refused whole
      R"({"site":"s","method":"m","path":"/p","kelp_files":-1})",
      R"({"site":"s","method":"m","path":"/p","kelp_files":1.5})",
      R"({"site":"s","method":"m","path":"/p","kelp_files":null})",
      R"({"site":"s","method":"m","path":"/p","kelp_files":18446744073709551616})",
      R"({"site":"s","method":"m","path":"/p","kelp_files":"1"})",
      R"({"site":null,"method":"m","path":"/p"})",
      R"({"site":"s","method":"m","path":"/p","body":7})",
      "{\"site\":\"s\xff\",\"method\":\"m\",\"path\":\"/p\"}",
      R"([{"site":"s","method":"m","path":"/p"}])",
      R"({"site":"s","method":"m","path":"/p"} x)",
      "",
  };
  for (std::string_view json : cases) EXPECT_FALSE(decide::decode_web_request(json)) << json;
  // Nesting is bounded even inside members that are ignored.
  std::string deep = R"({"site":"s","method":"m","path":"/p","x":)";
  deep += std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_FALSE(decide::decode_web_request(deep));
}

TEST(WebRequestRecord, BodyIsStrictBase64) {
  WebRequest r{"s", "m", "/p"};
  EXPECT_EQ(r.body_bytes(), "");
  r.body = "Zm9vYg==";
  EXPECT_EQ(r.body_bytes(), "foob");
  r.body = "Zm9vYg";  // needs padding
  EXPECT_FALSE(r.body_bytes());
}

TEST(WebChunkRecord, DecodesAndRefuses) {
  auto full = session::decode_web_chunk(
      R"({"ticket":"t","chunk":"AA==","done":true,"status":65535,"content_type":"text/event-stream","error":"e"})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (session::WebChunk{"t", "AA==", true, 65535, "text/event-stream", "e"}));
  EXPECT_EQ(full->bytes(), std::string(1, '\0'));
  auto bare = session::decode_web_chunk(R"({"ticket":"t","status":null,"chunk":null})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(*bare, session::WebChunk{.ticket = "t"});
  EXPECT_EQ(bare->bytes(), "");

  const std::string_view refused[] = {
      R"({"ticket":"t","status":70000})", R"({"ticket":"t","status":-1})", R"({"ticket":"t","done":null})",
      R"({"ticket":"t","done":1})",       R"({"chunk":"AA=="})",          R"({"ticket":"t","ticket":"u"})",
  };
  for (std::string_view json : refused) EXPECT_FALSE(session::decode_web_chunk(json)) << json;
  EXPECT_FALSE((session::WebChunk{.ticket = "t", .chunk = "AA="}.bytes()));
}

TEST(DocRequestRecord, DecodesAndRefuses) {
  auto doc = documents::decode_doc_request(R"({"site":"s","name":"a.pdf","size":null})");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(*doc, (documents::DocRequest{"s", "", std::nullopt, "a.pdf"}));
  auto full = documents::decode_doc_request(R"({"site":"s","name":"n","page":"/c","draft":"d","size":3,"data":"QUJD"})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (documents::DocRequest{"s", "/c", "d", "n", 3, "QUJD"}));
  const std::string_view refused[] = {
      R"({"site":"s"})",
      R"({"site":"s","name":"n","page":null})",
      R"({"site":"s","name":"n","size":1.0e3})",
  };
  for (std::string_view json : refused) EXPECT_FALSE(documents::decode_doc_request(json)) << json;
}

TEST(PageDataRecord, NeedsAllThree) {
  EXPECT_EQ(page_data::decode_page_data(R"({"site":"s","conversation":"c","text":"t","x":null})"),
            (page_data::PageData{"s", "c", "t"}));
  const std::string_view refused[] = {
      R"({"conversation":"c","text":"t"})",
      R"({"site":"s","text":"t"})",
      R"({"site":"s","conversation":"c"})",
  };
  for (std::string_view json : refused) EXPECT_FALSE(page_data::decode_page_data(json)) << json;
}

TEST(AnswerRecords, ExactBytes) {
  using decide::Action;
  using decide::Decision;
  using documents::DocAction;
  using documents::DocDecision;
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {encode(Decision{}), R"({"action":"pass","redacted":0})"},
      {encode(Decision::block("Kelp is paused, so this message was not sent.")),
       R"({"action":"block","message":"Kelp is paused, so this message was not sent.","redacted":0})"},
      {encode(Decision{Action::Rewrite, "Zm9v", "ab12", std::nullopt, 3}),
       R"({"action":"rewrite","body":"Zm9v","ticket":"ab12","redacted":3})"},
      {encode(Decision{Action::Pass, std::nullopt, "t", std::nullopt, 0}), R"({"action":"pass","ticket":"t","redacted":0})"},
      {encode(DocDecision{}), R"({"action":"pass","redacted":0,"pages":0})"},
      {encode(DocDecision{DocAction::Replace, "a.md", "text/markdown", "x \"y\"\n", "m", 2, 4294967295u}),
       R"({"action":"replace","name":"a.md","mime":"text/markdown","text":"x \"y\"\n","message":"m","redacted":2,"pages":4294967295})"},
      {encode(DocDecision{DocAction::Block, std::nullopt, std::nullopt, std::nullopt, "no", 0, 1}),
       R"({"action":"block","message":"no","redacted":0,"pages":1})"},
      {encode(page_data::PageDataResult{"caf\xc3\xa9", 2, true}), "{\"text\":\"caf\xc3\xa9\",\"restored\":2}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(decide::action_text(Action::Rewrite), "rewrite");
}

}  // namespace
}  // namespace kelp_web
