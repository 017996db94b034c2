#include "web/note.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "config/settings.h"
#include "text/json.h"
#include "web/test_host.h"

namespace kelp_web::note {
namespace {

std::string builtin(std::string_view example) {
  std::string out(kelp_config::kDefaultPlaceholderExplanation);
  out.replace(out.find("{example}"), 9, example);
  return out;
}

// The form as it stands inside a JSON string.
std::string in_json(std::string_view form) {
  std::string out;
  kelp_text::json::json_escape(form, out);
  return out;
}

class NoteTest : public ::testing::Test {
 protected:
  NoteTest() { host->web.explain_placeholders = true; }
  std::unique_ptr<testing::TestHost> host = testing::TestHost::in_memory();
  kelp_engine::ScopeId scope = host->scopes().conversation_scope("chat");
};

TEST_F(NoteTest, Text) {
  EXPECT_EQ(core_note(*host), builtin("[EMAIL_1]"));
  struct Case {
    std::optional<std::string> custom;
    std::string want;
  };
  const Case cases[] = {
      {" \n\t\u3000", builtin("[EMAIL_1]")},  // blank counts as unset
      {"", builtin("[EMAIL_1]")},
      {"  Keep {example} as {example}.\n", "Keep [EMAIL_1] as [EMAIL_1]."},
      {"No marker here", "No marker here"},
  };
  for (const Case& c : cases) {
    host->web.placeholder_explanation = c.custom;
    EXPECT_EQ(core_note(*host), c.want);
  }
  host->web.explain_placeholders = false;
  EXPECT_EQ(core_note(*host), std::nullopt);
  EXPECT_TRUE(note_forms(*host, scope).empty());
}

TEST_F(NoteTest, ExampleFollowsThePlaceholderFormat) {
  auto other = testing::TestHost::in_memory("<<{TYPE}#{N}>>");
  other->web.explain_placeholders = true;
  EXPECT_EQ(core_note(*other), builtin("<<EMAIL#1>>"));
}

TEST_F(NoteTest, SecondFormCarriesTheRealValue) {
  const Forms one = note_forms(*host, scope);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], builtin("[EMAIL_1]") + "\n\n");
  ASSERT_EQ(host->numbered(scope, "alice@example.com"), "[EMAIL_1]");
  const Forms two = note_forms(*host, scope);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], one[0]);
  EXPECT_EQ(two[1], builtin("alice@example.com") + "\n\n");
  // Another chat's scope does not know the value.
  EXPECT_EQ(note_forms(*host, host->scopes().conversation_scope("other")).size(), 1u);
}

TEST_F(NoteTest, StripsJsonBodies) {
  const Forms forms = note_forms(*host, scope);
  const std::string form = in_json(forms[0]);
  struct Case {
    std::string name, body, want;
  };
  const Case cases[] = {
      {"unchanged keeps its spacing", R"({ "a" : [1, 2.50, "x"] })", R"({ "a" : [1, 2.50, "x"] })"},
      {"not JSON", "{\"a\":\"" + form + "\"", "{\"a\":\"" + form + "\""},
      {"in a string, twice", R"({"z":1, "text":")" + form + "Hi " + form + R"(there","n":[")" + form + R"("]})",
       R"({"z":1,"text":"Hi there","n":[""]})"},
      {"member names stay", R"({")" + form + R"(":"v"})", R"({")" + form + R"(":"v"})"},
      {"a form cut short stays", R"({"t":")" + form.substr(0, 40) + R"("})", R"({"t":")" + form.substr(0, 40) + R"("})"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_note_bytes(c.body, forms), c.want) << c.name;
  EXPECT_EQ(strip_note_bytes(cases[2].body, {}), cases[2].body);

  boost::json::value v = {{"a", {1, true, nullptr}}};
  EXPECT_FALSE(strip_note_value(v, forms));
}

TEST_F(NoteTest, StripsStreams) {
  host->numbered(scope, "alice@example.com");
  const Forms forms = note_forms(*host, scope);
  ASSERT_EQ(forms.size(), 2u);
  const std::string first = in_json(forms[0]), second = in_json(forms[1]);
  ASSERT_TRUE(first.ends_with(".\\n\\n"));
  const std::string event = "data: {\"delta\":\"" + first + "Hello\"}\n\ndata: {\"delta\":\"" + second + "\"}\n\n";
  EXPECT_EQ(strip_note_stream(event, forms), "data: {\"delta\":\"Hello\"}\n\ndata: {\"delta\":\"\"}\n\n");
  // Raw line feeds are not the JSON form; a split note is kept in both halves; bad UTF-8 passes.
  const std::string raw = "x" + forms[0] + "y";
  EXPECT_EQ(strip_note_stream(raw, forms), raw);
  const std::string head = event.substr(0, 60), tail = event.substr(60);
  EXPECT_EQ(strip_note_stream(head, forms), head);
  EXPECT_EQ(strip_note_stream(tail, forms).size(), tail.size() - second.size());
  const std::string bad = first + "\xff";
  EXPECT_EQ(strip_note_stream(bad, forms), bad);
  EXPECT_EQ(strip_note_stream(event, {}), event);
}

TEST_F(NoteTest, CustomNoteWithQuotesIsFoundEscaped) {
  host->web.placeholder_explanation = "Say \"{example}\"\tback\\";
  const Forms forms = note_forms(*host, scope);
  ASSERT_EQ(forms[0], "Say \"[EMAIL_1]\"\tback\\\n\n");
  EXPECT_EQ(strip_note_stream(R"({"t":"Say \"[EMAIL_1]\"\tback\\\n\nok"})", forms), R"({"t":"ok"})");
}

}  // namespace
}  // namespace kelp_web::note
