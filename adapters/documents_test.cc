#include "adapters/documents.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapters/anthropic.h"
#include "adapters/openai_chat.h"
#include "adapters/openai_responses.h"
#include "adapters/test_support.h"

namespace {

using namespace kelp_adapters;
using kelp_adapters::test_support::parse;

TEST(Base64, DecodesOnlyCanonicalStandardBase64) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"aGVsbG8=", "hello"},
      {"aGVsbG8", "hello"},
      {"aGVsbG8==", "hello"},
      {"aGVs\r\nbG8=", "hello"},
      {" aG\tVs bG8\f", "hello"},
      {"", ""},
      {"data:application/pdf;base64,aGVsbG8=", "hello"},
      {"data:anything/at-all;x=y;base64,aGk=", "hi"},
      {"data:;base64,", ""},
      {"data:application/pdf,aGVsbG8=", std::nullopt},
      {"Data:application/pdf;base64,aGk=", std::nullopt},  // not a data URL, and ':' is no base64
      {"a", std::nullopt},
      {"aGk-", std::nullopt},
      {"aGk_", std::nullopt},
      {"aG=k", std::nullopt},
      {"aGVsbG9=", std::nullopt},  // non-zero bits past the last byte
      {"aGVsbG8\v", std::nullopt},
      {"/+8=", std::string("\xff\xef")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(decode_base64(c.in), c.want);
  }
}

TEST(DocumentText, WrapsInADocumentTag) {
  EXPECT_EQ(document_text("# Title", std::nullopt), "<document>\n# Title\n</document>");
  EXPECT_EQ(document_text("x", "my \"report\".pdf"), "<document name=\"my 'report'.pdf\">\nx\n</document>");
}

TEST(InlineDocuments, FoundDepthFirstWithEscapedPointers) {
  const auto body = parse(R"({
    "messages":[{"role":"user","content":[
      {"type":"text","text":"read this"},
      {"type":"document","title":"a.pdf","source":{"type":"base64","media_type":"application/pdf","data":"aGk="}},
      {"type":"document","source":{"type":"base64","data":"%%%"}}]}],
    "odd/na~me":{"type":"document","source":{"type":"base64","data":"aGk="},
                 "inner":{"type":"document","source":{"type":"base64","data":"aGk="}}},
    "url":{"type":"document","source":{"type":"url","url":"https://x"}}})");
  const auto docs = inline_documents(anthropic::MESSAGES, body);
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0], (InlineDocument{"/messages/0/content/1", "hi", "a.pdf"}));
  EXPECT_EQ(docs[1], (InlineDocument{"/messages/0/content/2", std::nullopt, std::nullopt}));
  EXPECT_EQ(docs[2], (InlineDocument{"/odd~1na~0me", "hi", std::nullopt}));
}

TEST(InlineDocuments, TheBodyItselfCanBeOne) {
  const auto docs = inline_documents(openai_responses::RESPONSES,
                                     parse(R"({"type":"input_file","file_data":"aGk=","filename":"f.txt"})"));
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0], (InlineDocument{"", "hi", "f.txt"}));
}

TEST(InlineDocuments, EachAdaptersShapeAndReplacement) {
  struct Case {
    const Adapter* adapter;
    std::string part, replaced;
  };
  const Case cases[] = {
      {&anthropic::MESSAGES,
       R"({"type":"document","title":"r.pdf","cache_control":{"type":"ephemeral"},"source":{"type":"base64","media_type":"application/pdf","data":"aGk="}})",
       R"({"type":"document","title":"r.pdf","cache_control":{"type":"ephemeral"},"source":{"type":"text","media_type":"text/plain","data":"# MD"}})"},
      {&openai_chat::CHAT_COMPLETIONS,
       R"({"type":"file","file":{"file_data":"data:application/pdf;base64,aGk=","filename":"r.pdf"}})",
       R"({"type":"text","text":"<document name=\"r.pdf\">\n# MD\n</document>"})"},
      {&openai_responses::RESPONSES, R"({"type":"input_file","file_data":"aGk=","filename":"r.pdf"})",
       R"({"type":"input_text","text":"<document name=\"r.pdf\">\n# MD\n</document>"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.adapter->name());
    auto body = parse(R"({"x":[)" + c.part + "]}");
    const auto docs = inline_documents(*c.adapter, body);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0], (InlineDocument{"/x/0", "hi", "r.pdf"}));
    EXPECT_EQ(c.adapter->unsupported_parts(body), 1u);
    boost::system::error_code ec;
    boost::json::value* at = body.find_pointer(docs[0].path, ec);
    ASSERT_NE(at, nullptr);
    c.adapter->replace_document(*at, "# MD", docs[0].name);
    EXPECT_EQ(kelp_text::json::write(body), R"({"x":[)" + c.replaced + "]}");
    EXPECT_EQ(c.adapter->unsupported_parts(body), 0u) << "a document read as text is no longer unsupported";
    EXPECT_TRUE(inline_documents(*c.adapter, body).empty());
  }
}

TEST(InlineDocuments, ShapesThatAreNoDocument) {
  struct Case {
    const Adapter* adapter;
    std::string part;
  };
  const Case cases[] = {
      {&anthropic::MESSAGES, R"({"type":"image","source":{"type":"base64","data":"aGk="}})"},
      {&anthropic::MESSAGES, R"({"type":"document","source":{"type":"file","file_id":"file_1"}})"},
      {&anthropic::MESSAGES, R"({"type":"document","source":{"type":"base64","data":5}})"},
      {&openai_chat::CHAT_COMPLETIONS, R"({"type":"file","file":{"file_id":"file_1"}})"},
      {&openai_chat::CHAT_COMPLETIONS, R"({"type":"file","file":"aGk="})"},
      {&openai_responses::RESPONSES, R"({"type":"input_file","file_id":"file_1"})"},
      {&openai_responses::RESPONSES, R"({"type":"input_file","file_data":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    const auto body = parse(c.part);
    EXPECT_TRUE(inline_documents(*c.adapter, body).empty());
    EXPECT_EQ(c.adapter->unsupported_parts(body), 1u) << "still counted as content that cannot be inspected";
  }
}

}  // namespace
