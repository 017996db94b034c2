#include "adapters/request_skim.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <ostream>

#include "adapters/anthropic.h"
#include "adapters/generic.h"
#include "adapters/openai_chat.h"
#include "adapters/openai_responses.h"
#include "testing/temp_dir.h"
#include "text/json.h"

namespace kelp_adapters {
// The facts as a failed comparison shows them.
void PrintTo(const RequestFacts& f, std::ostream* out) {
  *out << "model=" << f.model.value_or("-") << " unsupported=" << f.unsupported_parts
       << " previous=" << f.previous_response_id.value_or("-") << " cache_key=" << f.prompt_cache_key.value_or("-")
       << " hint=" << f.conversation_hint.value_or("-") << " documents=" << f.documents;
}
}  // namespace kelp_adapters

namespace {

using namespace kelp_adapters;

const Adapter* const kAdapters[] = {&anthropic::MESSAGES, &openai_chat::CHAT_COMPLETIONS,
                                    &openai_responses::RESPONSES, &generic::OPENAI};

// Every adapter, with and without the hint: the pass reads what the document functions read, or
// leaves a body it cannot be sure of to them. `unsure_ok`: whether leaving it is acceptable here.
void expect_same_facts(std::string_view body, bool unsure_ok = false) {
  auto document = kelp_text::json::parse(body);
  for (const Adapter* adapter : kAdapters) {
    for (bool hint : {false, true}) {
      SCOPED_TRACE(std::string(adapter->name()) + (hint ? " with hint: " : ": ") + std::string(body.substr(0, 300)));
      auto skimmed = skim_request(*adapter, body, hint);
      if (!document) {
        EXPECT_TRUE(!skimmed && skimmed.error() == SkimFailure::invalid);
        continue;
      }
      if (!skimmed && skimmed.error() == SkimFailure::unsure && unsure_ok) continue;
      ASSERT_TRUE(skimmed) << (skimmed.error() == SkimFailure::invalid ? "refused" : "unsure");
      const RequestFacts want = request_facts(*adapter, *document, hint);
      EXPECT_EQ(*skimmed, want);
      if (auto by_events = skim_request_by_events(*adapter, body, hint)) EXPECT_EQ(*by_events, want);
    }
  }
}

TEST(RequestSkim, ReadsWhatTheDocumentFunctionsRead) {
  const std::string long_text(300, 'x');
  const std::string_view cases[] = {
      // Model, cache key and the response continued, as strings or not, anywhere in the order.
      R"({"model":"gpt-4o","prompt_cache_key":"  k  ","previous_response_id":"resp_1"})",
      R"({"previous_response_id":7,"model":["m"],"prompt_cache_key":null})",
      R"({"messages":[{"role":"user","content":"hi","model":"inner"}],"model":"m\u00e9\"x"})",
      // Parts that cannot be inspected, at any depth, inside one another, by escaped names.
      R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"x"}},
          {"type":"input_audio"},{"type":"file","file":{"file_id":"f"}},{"type":"text","text":"t"}]}]})",
      R"({"input":[{"type":"input_image","inner":{"type":"input_file","deeper":{"type":"input_audio"}}}]})",
      R"({"t\u0079pe":"image","x":[[[{"type":"container_upload"}]]]})",
      R"([{"type":"image"},{"type":"imagex"},{"type":"IMAGE"},{"type":["image"]},{"type":"image_url"}])",
      // Documents by their source, one level down; a source two levels down is not one.
      R"({"messages":[{"role":"user","content":[
          {"type":"document","source":{"type":"text","data":"plain"}},
          {"type":"document","source":{"type":"content","content":[{"type":"text","text":"t"}]}},
          {"type":"document","source":{"type":"base64","data":"JVBERi0="},"title":"a.pdf"},
          {"type":"document","source":{"type":"url","url":"https://x"}},
          {"type":"document"},{"type":"document","source":"text"},
          {"type":"document","wrap":{"source":{"type":"text"}}}]}]})",
      R"({"type":"document","source":{"type":"base64","data":7}})",
      R"({"messages":[{"role":"user","content":[{"type":"file","file":{"file_data":"data:application/pdf;base64,JVBE","filename":"f.pdf"}}]}]})",
      R"({"messages":[{"content":[{"file":{"file_data":"JVBE"},"type":"file"}]}]})",
      R"({"type":"file","file":{"file_data":{"x":1}}})",
      R"({"input":[{"role":"user","content":[{"type":"input_file","file_data":"JVBE","filename":"a.pdf"}]}]})",
      R"({"input":[{"type":"input_file","file_id":"file_1"}]})",
      // The hint: roles before and after their content, developer and system, the first of each.
      R"({"messages":[{"role":"system","content":"S1"},{"role":"user","content":[{"type":"text","text":"U1"}]},
          {"role":"user","content":"U2"},{"role":"developer","content":"D"}]})",
      R"({"messages":[{"content":"U1","role":"user"},{"content":{"a":[1,-2,3.5,1E2,true,null,"\n\u0001"]},"role":"developer"},
          {"content":"S2","role":"system"}]})",
      R"({"messages":[7,"x",[],{"role":5,"content":"no role"},{"role":"assistant","content":"A"},{"content":"none"},
          {"role":"user"},{"role":"user","content":"second user"}]})",
      R"({"messages":[{"role":"developer"},{"role":"system","content":"later"}]})",
      R"({"system":"sys","messages":[{"role":"assistant","content":"a"},{"role":"user","content":"u"}]})",
      R"({"system":[{"type":"text","text":"x-anthropic-billing-header: a"},{"type":"text","text":"s"}],"messages":"no list"})",
      R"({"system":{"nested":{"deep":[{"x":"\u00e9\ud83d\ude00"}]}},"messages":[]})",
      R"({"instructions":"be brief","input":"just text"})",
      R"({"instructions":null,"input":[]})",
      R"({"input":[[{"role":"user","content":"in an array"}],{"second":1}],"instructions":{"a":1}})",
      R"({"input":{"role":"user","content":"an object"}})",
      R"({"model":"m","messages":[{"role":"user","content":"Write to ann@example.com"}],"stream":true})",
      // Numbers as the reader reads them: wide integers, exponents, negative zero, long fractions.
      R"({"messages":[{"role":"user","content":[18446744073709551615,18446744073709551616,-9223372036854775808,
          -0,-0.0,1e400,0.1000000000000000055511151231257827,1E-7,123456789012345678901234567890]}]})",
      // Long strings, long names, and names and values that need escaping.
      R"({"messages":[{"role":"user","content":"\"\\\/\b\f\n\r\t\u007f\u2028 é 😀"}],"k\"e\\y":1})",
      // Not objects at all.
      R"("just a string")",
      R"(42)",
      R"([])",
      R"({})",
      R"(null)",
  };
  for (std::string_view body : cases) expect_same_facts(body);

  const std::string long_type = R"({"type":"image)" + long_text + R"(","source":{"type":"text)" + long_text +
                                R"("},")" + long_text + R"(":{"type":"image"},"role":"user","content":")" +
                                long_text + R"("})";
  expect_same_facts(long_type);
  expect_same_facts(R"({"messages":[{"role":"user","content":")" + long_text + R"("}],"model":")" + long_text + R"("})");
  expect_same_facts(R"({"instructions":")" + long_text + R"(","input":[")" + long_text + R"("]})");
}

// The quick reader decodes only what a sketch keeps: escaped names and strings cut where the
// events cut them (after 65 bytes, inside an escape or a character if need be), numbers as the
// parser reads them, the hint's values written as the events write them whether their escapes
// are the writer's own or not, the roles wherever they stand in their element.
TEST(RequestSkim, TheQuickReaderCutsAndWritesWhatItKeepsAsTheEventsDo) {
  const std::string x64(64, 'x'), x63(63, 'x');
  const std::string escaped_long = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += i % 3 == 0 ? "\\u00e9" : i % 3 == 1 ? "\\n" : "\\ud83d\\ude00";
    return s;
  }();
  const std::string cases[] = {
      // Names of 64 bytes once unescaped are kept, of 65 are not, however long they are written.
      R"({"x":{"type":"image"},")" + x63 + R"(\u0041":{"type":"image"},")" + x64 + R"(\u0041":{"type":"image"}})",
      R"({"type":"image","source":{")" + x63 + R"(\u0041":1,")" + x64 + R"(\u0041":2}})",
      // Strings cut at 65 bytes: in an escape's bytes, in a pair's, in a multi-byte character.
      R"({"type":")" + x64 + R"(\u00e9","t":")" + x63 + R"(\ud83d\ude00","u":")" + x64 + R"(é"})",
      R"({"type":")" + escaped_long + R"(","source":{"type":")" + escaped_long + R"("}})",
      R"({"model":")" + escaped_long + R"(","prompt_cache_key":")" + x64 + x64 + R"(\/","previous_response_id":")" +
          escaped_long + R"("})",
      // Numbers as a sketch holds them.
      R"({"type":"image","n":[1.0,-0,1e2,18446744073709551616,-9223372036854775809,1E-4,0.5e+3],"a":1.0,"b":-0,)"
      R"("c":1e2,"d":18446744073709551616,"e":-9223372036854775809,"f":12345678901234567890,"g":true,"h":null})",
      // Hint values with escapes as the writer writes them and not ("\/", "\u00E9", "\u0041").
      R"({"system":"s\/\u00E9\u0041\n\"","instructions":[1.50,"\u00e9",{"k\u0065y":"\/"}],)"
      R"("messages":[{"content":"c\/1","role":"user"},{"role":"system","content":{"a":[1e2,"\u0000"]}},)"
      R"({"role":"developer","content":"d"},{"role":"user","content":"u2"}],)"
      R"("input":[{"x":"\u00E9"},2]})",
      // Roles before and after the content, missing, not strings, and elements that are not objects.
      R"({"messages":[3,"s",{"role":7,"content":"n"},{"content":"u"},{"content":"a","role":"assistant"},)"
      R"({"role":"user"},{"role":"user","content":"later"},{"role":"developer","content":[{"type":"text","text":"t"}]}]})",
      R"({"messages":{"role":"user","content":"x"},"system":[{"type":"text","text":"s"}],"input":"i"})",
      R"({"input":[],"messages":[]})",
  };
  for (const std::string& body : cases) {
    ASSERT_TRUE(kelp_text::json::parse(body)) << body;
    expect_same_facts(body);
  }
}

// The pass accepts what the parser accepts and nothing else, and leaves to the document what it
// cannot be sure of.
TEST(RequestSkim, RefusesWhatTheParserRefusesAndLeavesRepeatedNamesToIt) {
  const auto deep = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
  const std::string refused[] = {
      "",
      "{",
      R"({"model":"m"} x)",
      R"({"model":"m",})",
      R"([1,])",
      R"({"a":1 /* note */})",
      "{\"model\":\"\xff\"}",
      "{\"model\":\"\xc3\"}",
      R"({"model":"\ud800"})",
      R"({"a":01})",
      R"({"a":NaN})",
      R"({"a":1,"a":2]]])",  // a repeated name before the fault changes nothing
      deep(129),
  };
  for (const std::string& body : refused) {
    SCOPED_TRACE(body.substr(0, 40));
    ASSERT_FALSE(kelp_text::json::parse(body));
    expect_same_facts(body);
  }
  expect_same_facts(deep(128));

  const std::string repeated[] = {
      R"({"model":"a","model":"b"})",
      R"({"messages":[{"role":"user","content":"a","content":"b"}]})",
      R"({"x":[{"type":"image","t\u0079pe":"text"}]})",
  };
  for (const std::string& body : repeated) {
    SCOPED_TRACE(body);
    auto skimmed = skim_request(openai_chat::CHAT_COMPLETIONS, body, true);
    ASSERT_FALSE(skimmed);
    EXPECT_EQ(skimmed.error(), SkimFailure::unsure);
  }
  // The same name in two objects is no repeat.
  expect_same_facts(R"({"a":{"type":"image"},"b":{"type":"image"},"type":"image"})");

  // An object of many members is left to the document; up to the limit it is read.
  const auto members = [](int n) {
    std::string out = "{";
    for (int i = 0; i < n; ++i) out += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
    return out + R"(,"type":"image"})";
  };
  expect_same_facts(members(1023));
  auto many = skim_request(anthropic::MESSAGES, members(5000), false);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(), SkimFailure::unsure);
}

// The request bodies the engine's differential fuzzing starts from, and this pass's own seeds,
// each as it stands and without its first byte (which picks the fuzz run's options).
TEST(RequestSkim, AgreesWithTheDocumentOverTheRequestCorpora) {
  int bodies = 0;
  for (const char* dir : {"engine/fuzz/body_pass_fuzz", "adapters/fuzz/request_skim_fuzz"}) {
    const std::filesystem::path folder = kelp_testing::source_dir() / dir;
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      SCOPED_TRACE(entry.path().string());
      expect_same_facts(text, true);
      if (!text.empty()) expect_same_facts(std::string_view(text).substr(1), true);
      ++bodies;
    }
  }
  EXPECT_GT(bodies, 0);
}

}  // namespace
