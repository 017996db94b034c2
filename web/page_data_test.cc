#include "web/page_data.h"

#include <gtest/gtest.h>

#include "text/json.h"
#include "web/session.h"
#include "web/test_host.h"

namespace kelp_web::page_data {
namespace {

class PageDataTest : public ::testing::Test {
 protected:
  std::unique_ptr<testing::TestHost> host = testing::TestHost::in_memory();
  kelp_engine::ScopeId scope = host->scopes().conversation_scope("conv-1");
};

TEST_F(PageDataTest, ValuesThatCouldBreakOutOfThePageKeepTheirPlaceholder) {
  struct Case {
    std::string_view value;
    bool goes_in;
  };
  const Case cases[] = {
      {"a<b", false}, {"a\"b", false}, {"a\\b", false}, {"a\tb", false}, {"a\nb", false},
      {"a\x7f", false}, {"a\xc2\x85z", false}, {"a>b", true}, {"O'Neil", true}, {"A&B", true},
      {"Zoë", true},
  };
  for (const Case& c : cases) EXPECT_EQ(safe_in_page(c.value), c.goes_in) << c.value;
}

// The placeholder of `value` numbered under `kind` in the scope.
std::string numbered_as(testing::TestHost& h, const kelp_engine::ScopeId& scope, std::string_view kind,
                        std::string_view value) {
  auto k = kelp_engine::EntityKind::make(kind).value();
  const std::uint64_t n = h.vault->get_or_create(scope, k, value).value();
  return "[" + std::string(kind) + "_" + std::to_string(n) + "]";
}

TEST_F(PageDataTest, OnlyExactPlaceholdersWithASafeValueAreReplacedAndOneActivityIsRecorded) {
  const std::string mail = numbered_as(*host, scope, "EMAIL", "alice@example.com");
  const std::string risky = numbered_as(*host, scope, "PERSON", "<script>");
  const std::string amp = numbered_as(*host, scope, "ORG", "A&B's >");
  const PageData page{"claude.ai", "conv-1",
                      "to " + mail + ", " + risky + ", " + amp + ", [EMAIL_9], [email_1], [ EMAIL_1 ], [E-X_1]"};
  const PageDataResult r = restore(*host, page);
  EXPECT_EQ(r.text, "to alice@example.com, " + risky + ", A&B's >, [EMAIL_9], [email_1], [ EMAIL_1 ], [E-X_1]");
  EXPECT_EQ(r.restored, 2u);
  EXPECT_TRUE(r.applied);
  ASSERT_EQ(host->recorded.size(), 1u);
  EXPECT_EQ(host->recorded[0].route, "web_page_data");
  EXPECT_EQ(host->recorded[0].mode, "redact");
  EXPECT_EQ(host->recorded[0].restored, 2u);
  EXPECT_EQ(host->recorded[0].outcome, settings::Outcome::sent);
}

// A vault that cannot answer leaves every placeholder as it is and counts nothing restored.
TEST_F(PageDataTest, AVaultThatFailsToLookUpLeavesThePlaceholders) {
  const std::string mail = numbered_as(*host, scope, "EMAIL", "alice@example.com");
  host->test_scopes().fail_lookup = true;
  const PageDataResult r = restore(*host, {"claude.ai", "conv-1", "to " + mail + "."});
  EXPECT_EQ(r.text, "to " + mail + ".");
  EXPECT_EQ(r.restored, 0u);
  EXPECT_TRUE(r.applied);
  EXPECT_TRUE(host->recorded.empty());
}

TEST_F(PageDataTest, PagesThatDoNotQualifyComeBackAsTheyWere) {
  const std::string mail = numbered_as(*host, scope, "EMAIL", "alice@example.com");
  struct Case {
    std::string_view name;
    PageData page;
    settings::Mode mode = settings::Mode::redact;
    bool claude_site = true;
  };
  const Case cases[] = {
      {"audit", {"claude.ai", "conv-1", mail}, settings::Mode::audit},
      {"switch off", {"claude.ai", "conv-1", mail}, settings::Mode::redact, false},
      {"no conversation", {"claude.ai", "", mail}},
      {"letter case", {"Claude.ai", "conv-1", mail}},
      {"trailing dot", {"claude.ai.", "conv-1", mail}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host->web.mode = c.mode;
    host->web.claude_site = c.claude_site;
    const PageDataResult r = restore(*host, c.page);
    EXPECT_EQ(r.text, mail);
    EXPECT_EQ(r.restored, 0u);
    EXPECT_FALSE(r.applied);
  }
  EXPECT_TRUE(host->recorded.empty());

  host->web = {};
  const PageDataResult none = restore(*host, {"claude.ai", "conv-1", "no placeholders"});
  EXPECT_TRUE(none.applied);
  EXPECT_TRUE(host->recorded.empty());
}

TEST_F(PageDataTest, AChatgptConversationRestoresInTheScopeItsReplyBound) {
  const kelp_engine::ScopeId chat = host->scopes().conversation_scope("chatgpt-new:t1");
  const std::string mail = numbered_as(*host, chat, "EMAIL", "bob@example.com");
  ASSERT_TRUE(host->scopes().bind_scope("chatgpt:c-77", chat));
  EXPECT_EQ(restore(*host, {"chatgpt.com", "c-77", mail}).text, "bob@example.com");
}

TEST_F(PageDataTest, TheNoteIsTakenOutOfThePage) {
  host->web.explain_placeholders = true;
  (void)numbered_as(*host, scope, "EMAIL", "alice@example.com");
  const note::Forms forms = note::note_forms(*host, scope);
  ASSERT_FALSE(forms.empty());
  // Page text carries the note as the site stored it: escaped inside JSON, its example
  // placeholder restored on the way.
  std::string escaped;
  kelp_text::json::json_escape(forms[0], escaped);
  EXPECT_EQ(restore(*host, {"claude.ai", "conv-1", escaped + "hello"}).text, "hello");
}

}  // namespace
}  // namespace kelp_web::page_data
