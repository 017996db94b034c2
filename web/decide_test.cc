#include "web/decide.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "adapters/test_support.h"
#include "text/base64.h"
#include "text/json.h"
#include "web/documents.h"
#include "web/test_host.h"

namespace kelp_web::decide {
namespace {

using kelp_adapters::test_support::frame;
using kelp_adapters::test_support::len_field;
using settings::Mode;
using settings::Outcome;

const std::string kChatUuid = "7c1e4b2a-9d3f-4e8a-b6c5-1a2b3c4d5e6f";
constexpr std::string_view kSendPath = "/backend-api/conversation";
constexpr std::string_view kCompletionPath = "/api/organizations/o1/chat_conversations/c-1/completion";
constexpr std::string_view kRecordPath = "/api/organizations/o1/chat_conversations/c-1";

WebRequest web_request(std::string site, std::string method, std::string_view path,
                       std::optional<std::string_view> body = std::nullopt) {
  WebRequest r{std::move(site), std::move(method), std::string(path)};
  if (body) r.body = kelp_text::base64::encode(*body);
  return r;
}

std::string chatgpt_body(std::string_view text, std::string_view extra_message_members = "",
                         std::string_view extra_body_members = "") {
  std::string parts;
  kelp_text::json::write_string(text, parts);
  return std::string(R"({"action":"next",)") + std::string(extra_body_members) +
         R"("messages":[{"author":{"role":"user"},"content":{"content_type":"multimodal_text","parts":[)" + parts +
         "]}" + std::string(extra_message_members) + "}]}";
}

std::string decoded(const Decision& d) { return kelp_text::base64::decode(d.body.value()).value(); }

// The chat frames of a Claude chat call: the UUID (when given) and the typed text.
std::string claude_frames(std::string_view uuid, std::string_view text) {
  std::string message;
  if (!uuid.empty()) message += len_field(1, uuid);
  if (!text.empty()) message += len_field(2, text);
  return frame(0, message);
}

class DecideTest : public ::testing::Test {
 protected:
  std::pair<Decision, std::optional<session::Session>> run(const WebRequest& r) { return decide(*host, r, drafts); }

  std::unique_ptr<testing::TestHost> host = testing::TestHost::in_memory();
  documents::Drafts drafts;
};

TEST_F(DecideTest, UnprotectedSitesModeOffAndUnknownRoutesPassWithNothingRecorded) {
  struct Case {
    std::string_view name;
    WebRequest request;
    bool claude_site = true;
    Mode mode = Mode::redact;
    bool running = true;
  };
  const std::string mail = chatgpt_body("mail alice@example.com");
  const Case cases[] = {
      {"switch off", web_request("claude.ai", "POST", kCompletionPath, R"({"prompt":"alice@example.com"})"), false},
      {"letter case", web_request("Claude.ai", "POST", kCompletionPath, R"({"prompt":"alice@example.com"})")},
      {"mode off while paused", web_request("chatgpt.com", "POST", kSendPath, mail), true, Mode::off, false},
      {"no route", web_request("chatgpt.com", "POST", "/backend-api/other", mail)},
      {"no route on claude", web_request("claude.ai", "GET", "/api/account")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host->web.claude_site = c.claude_site;
    host->web.mode = c.mode;
    host->running = c.running;
    auto [d, s] = run(c.request);
    EXPECT_EQ(d, Decision{});
    EXPECT_EQ(encode(d), R"({"action":"pass","redacted":0})");
    EXPECT_FALSE(s);
    EXPECT_TRUE(host->recorded.empty());
  }
}

TEST_F(DecideTest, ABodyThatIsNotBase64IsBlockedBeforeAnyRouteTest) {
  WebRequest r = web_request("chatgpt.com", "GET", "/not/a/route");
  r.body = "!!!";
  auto [d, s] = run(r);
  EXPECT_EQ(d, Decision::block(std::string(kUnreadableMessage)));
  EXPECT_FALSE(s);
  EXPECT_TRUE(host->recorded.empty());
}

TEST_F(DecideTest, WhilePausedWritesAreBlockedAndReadsGoOnWithATicket) {
  host->running = false;
  struct Case {
    std::string_view name;
    WebRequest request;
    std::string_view route;  // empty: passes with a session
  };
  const Case cases[] = {
      {"chatgpt send", web_request("chatgpt.com", "POST", kSendPath, chatgpt_body("hello")), "web_chatgpt_send"},
      {"completion", web_request("claude.ai", "POST", kCompletionPath, R"({"prompt":"hi"})"), "web_claude_completion"},
      {"title", web_request("claude.ai", "POST", "/api/organizations/o1/chat_conversations/c-1/generate_title_and_branch",
                            R"({"first_session_message":"hi"})"),
       "web_claude_title"},
      {"record write", web_request("claude.ai", "PUT", kRecordPath, R"({"name":"x"})"), "web_claude_conversation"},
      {"uuid-only frames", web_request("claude.ai", "POST", "/api/x/PerformAction", claude_frames(kChatUuid, "")), ""},
      {"record read", web_request("claude.ai", "GET", kRecordPath), ""},
      {"claude list", web_request("claude.ai", "GET", "/api/organizations/o1/chat_conversations"), ""},
      {"chatgpt list", web_request("chatgpt.com", "GET", "/backend-api/conversations"), ""},
      {"chatgpt read", web_request("chatgpt.com", "GET", "/backend-api/conversation/abc"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host->recorded.clear();
    auto [d, s] = run(c.request);
    if (c.route.empty()) {
      EXPECT_EQ(d.action, Action::Pass);
      EXPECT_TRUE(s);
      EXPECT_TRUE(host->recorded.empty());
      continue;
    }
    EXPECT_EQ(d, Decision::block(std::string(kPausedMessage)));
    EXPECT_FALSE(s);
    ASSERT_EQ(host->recorded.size(), 1u);
    EXPECT_EQ(host->recorded[0].route, c.route);
    EXPECT_EQ(host->recorded[0].outcome, Outcome::blocked);
    EXPECT_EQ(host->recorded[0].error, "proxy_paused");
  }
}

TEST_F(DecideTest, CodeSessionPathWithoutIdIsTheListForAReadAndNoRouteForAWrite) {
  EXPECT_EQ(claude_route("get", "/v1/code/sessions"), (WebRoute{WebRoute::ClaudeSidebar, {}, false}));
  EXPECT_EQ(claude_route("POST", "/v1/code/sessions"), std::nullopt);
  EXPECT_EQ(claude_route("PATCH", "/v1/code/sessions/s-9"), (WebRoute{WebRoute::ClaudeSession, "s-9", true}));
  EXPECT_EQ(claude_route("post", "/api/organizations/o/chat_conversations/c-7/retry_completion?x=1"),
            (WebRoute{WebRoute::ClaudeCompletion, "c-7", false}));
}

TEST_F(DecideTest, AuditPassesUnchangedAndRecordsOnlyWhatWasFound) {
  host->web.mode = Mode::audit;
  host->web.unsupported_content = settings::Unsupported::block;
  // A part that cannot be checked does not stop an audited message.
  auto [image, no_session] = run(web_request(
      "chatgpt.com", "POST", kSendPath, chatgpt_body("hello", R"(,"metadata":{"attachments":[{"id":"f"}]})")));
  EXPECT_EQ(image, Decision{});
  EXPECT_FALSE(no_session);

  auto [d, s] = run(web_request("chatgpt.com", "POST", kSendPath, chatgpt_body("mail alice@example.com")));
  EXPECT_EQ(d, Decision{});
  EXPECT_FALSE(s);
  ASSERT_EQ(host->recorded.size(), 1u);
  EXPECT_EQ(host->recorded[0].outcome, Outcome::audited);
  EXPECT_EQ(host->recorded[0].redacted, (settings::KindCounts{{"EMAIL", 1}}));
  EXPECT_EQ(host->recorded[0].mode, "audit");

  host->recorded.clear();
  auto [quiet, none] = run(web_request("chatgpt.com", "POST", kSendPath, chatgpt_body("nothing here")));
  EXPECT_EQ(quiet, Decision{});
  EXPECT_TRUE(host->recorded.empty());
}

TEST_F(DecideTest, ChatgptSendIsRedactedAndItsReplyRestored) {
  auto [d, s] = run(web_request("chatgpt.com", "POST", kSendPath, chatgpt_body("mail alice@example.com")));
  ASSERT_EQ(d.action, Action::Rewrite);
  EXPECT_EQ(d.redacted, 1u);
  ASSERT_TRUE(s);
  const std::string sent = decoded(d);
  EXPECT_EQ(sent.find("alice@example.com"), std::string::npos);
  EXPECT_NE(sent.find("[EMAIL_1]"), std::string::npos);
  const std::string reply = kelp_web::testing::chatgpt_reply_saying("Hi [EMAIL_1]");
  s->content_type = "text/event-stream";
  const std::string back = s->push(*host, reply, true);
  EXPECT_NE(back.find("alice@example.com"), std::string::npos) << back;
}

TEST_F(DecideTest, UncheckablePartsCountOncePerMessageLessTheFilesAlreadyChecked) {
  const std::string image_and_attachment = chatgpt_body(
      "hello", R"(,"metadata":{"attachments":[{"id":"f1"}]})");
  // One image part beside the text, and its attachment entry: one part, not two.
  std::string body = image_and_attachment;
  body.replace(body.find("\"parts\":["), 9, R"("parts":[{"content_type":"image_asset_pointer"},)");
  struct Case {
    std::uint64_t kelp_files;
    settings::Unsupported policy;
    std::uint64_t want_parts;
    Action want;
    Outcome outcome;
  };
  const Case cases[] = {
      {0, settings::Unsupported::warn, 1, Action::Pass, Outcome::warned},
      {1, settings::Unsupported::block, 0, Action::Pass, Outcome::sent},
      {0, settings::Unsupported::block, 1, Action::Block, Outcome::blocked},
      {0, settings::Unsupported::pass, 1, Action::Pass, Outcome::sent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.kelp_files << " " << static_cast<int>(c.policy));
    host->recorded.clear();
    host->web.unsupported_content = c.policy;
    WebRequest r = web_request("chatgpt.com", "POST", kSendPath, body);
    r.kelp_files = c.kelp_files;
    auto [d, s] = run(r);
    EXPECT_EQ(d.action, c.want);
    if (c.want == Action::Block) {
      EXPECT_EQ(d.message, std::string(kUncheckableMessage));
      ASSERT_EQ(host->recorded.size(), 1u);
      EXPECT_EQ(host->recorded[0].unsupported_parts, 1u);
      EXPECT_EQ(host->recorded[0].outcome, Outcome::blocked);
      continue;
    }
    ASSERT_TRUE(s);
    EXPECT_EQ(s->unsupported_parts, c.want_parts);
    EXPECT_EQ(s->outcome, c.outcome);
  }
}

TEST_F(DecideTest, BlockRefusesBeforeAnyRedaction) {
  host->web.unsupported_content = settings::Unsupported::block;
  auto [d, s] = run(web_request("claude.ai", "POST", kCompletionPath,
                                R"({"prompt":"mail alice@example.com","files":["f1"]})"));
  EXPECT_EQ(d.action, Action::Block);
  ASSERT_EQ(host->recorded.size(), 1u);
  EXPECT_TRUE(host->recorded[0].redacted.empty());
  // Nothing was numbered in the chat's scope.
  auto kind = kelp_engine::EntityKind::make("EMAIL");
  EXPECT_EQ(host->scopes().lookup(host->scopes().conversation_scope("c-1"), *kind, 1).value(), std::nullopt);
}

TEST_F(DecideTest, ThePrivacyNoteGoesOnlyIntoTheFirstMessageOfANewChatWithSomethingReplaced) {
  host->web.explain_placeholders = true;
  struct Case {
    std::string_view name;
    WebRequest request;
    bool note;
  };
  const Case cases[] = {
      {"new chatgpt chat", web_request("chatgpt.com", "POST", kSendPath, chatgpt_body("mail alice@example.com")), true},
      {"chatgpt chat with an id",
       web_request("chatgpt.com", "POST", kSendPath, chatgpt_body("mail alice@example.com", "", R"("conversation_id":"c9",)")),
       false},
      {"nothing replaced", web_request("chatgpt.com", "POST", kSendPath, chatgpt_body("hello there")), false},
      {"zero parent", web_request("claude.ai", "POST", kCompletionPath,
                                  R"({"prompt":"mail alice@example.com","parent_message_uuid":"00000000-0000-4000-8000-000000000000"})"),
       true},
      {"no parent", web_request("claude.ai", "POST", kCompletionPath, R"({"prompt":"mail alice@example.com"})"), true},
      {"a real parent", web_request("claude.ai", "POST", kCompletionPath,
                                    R"({"prompt":"mail alice@example.com","parent_message_uuid":"11111111-0000-4000-8000-000000000000"})"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [d, s] = run(c.request);
    ASSERT_TRUE(s);
    const std::string sent = d.body ? decoded(d) : std::string();
    const bool has_note = sent.find("[EMAIL_1]") != std::string::npos &&
                          sent.find("[EMAIL_1]") != sent.rfind("[EMAIL_1]");
    EXPECT_EQ(has_note, c.note) << sent;
    EXPECT_EQ(!s->forms.empty(), c.note);
  }
}

TEST_F(DecideTest, AFirstMessageWithoutAStringPartKeepsItsRedactionButGetsNoNote) {
  boost::json::value body = kelp_text::json::parse(R"({"messages":[{"content":{"parts":[{"a":1}]}}]})").value();
  EXPECT_FALSE(prepend_first_part(body, "NOTE "));
  boost::json::value with = kelp_text::json::parse(R"({"messages":[{"content":{"parts":[{"a":1},"x","y"]}}]})").value();
  EXPECT_TRUE(prepend_first_part(with, "NOTE "));
  EXPECT_EQ(kelp_text::json::write(with), R"({"messages":[{"content":{"parts":[{"a":1},"NOTE x","y"]}}]})");
}

TEST_F(DecideTest, RedactionFailuresAndBodiesThatAreNotJsonFollowFailClosed) {
  struct Case {
    std::string_view name;
    WebRequest request;
    bool fail_closed;
    Action want;
    std::string_view message;
    Outcome outcome;
  };
  const Case cases[] = {
      {"record not json, closed", web_request("claude.ai", "PUT", kRecordPath, "not json"), true, Action::Block,
       kRedactionFailedMessage, Outcome::error},
      {"record not json, open", web_request("claude.ai", "PUT", kRecordPath, "not json"), false, Action::Pass, "",
       Outcome::warned},
      {"send not json, closed", web_request("chatgpt.com", "POST", kSendPath, "{oops"), true, Action::Block,
       kUnknownFormMessage, Outcome::blocked},
      {"send not json, open", web_request("chatgpt.com", "POST", kSendPath, "{oops"), false, Action::Pass, "",
       Outcome::warned},
      {"frames with text but no uuid, closed",
       web_request("claude.ai", "POST", "/api/x/PerformAction", claude_frames("", "write to alice@example.com")), true,
       Action::Block, kUnknownFormMessage, Outcome::blocked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host->recorded.clear();
    host->web.fail_closed = c.fail_closed;
    auto [d, s] = run(c.request);
    EXPECT_EQ(d.action, c.want);
    if (c.want == Action::Block) {
      EXPECT_EQ(d.message, std::string(c.message));
      ASSERT_EQ(host->recorded.size(), 1u);
      EXPECT_EQ(host->recorded[0].outcome, c.outcome);
      EXPECT_EQ(host->recorded[0].error, std::nullopt);
    } else {
      ASSERT_TRUE(s);
      EXPECT_EQ(s->outcome, c.outcome);
      EXPECT_FALSE(d.body);
    }
  }
}

// A user's rule that runs out of its budget leaves part of the text unsearched, where a value may
// still be in clear: every road that redacts refuses it under fail_closed, and otherwise sends the
// rest redacted, marked as warned with the code the activity list shows.
TEST_F(DecideTest, ARedactionThatCouldNotSearchEverythingFollowsFailClosedOnEveryRoad) {
  kelp_engine::RulesFile rules;
  rules.regex = {{"slow", "SLOW", "(a+)+$"}};
  host = std::make_unique<testing::TestHost>(kelp_vault::RamVault::make(), "[{TYPE}_{N}]", std::move(rules));
  const std::string text = "mail ann@example.com " + std::string(5000, 'a') + "!";
  std::string quoted;
  kelp_text::json::write_string(text, quoted);
  struct Case {
    std::string_view name;
    WebRequest request;
  };
  const Case cases[] = {
      {"chatgpt send", web_request("chatgpt.com", "POST", kSendPath, chatgpt_body(text))},
      {"claude chat frames",
       web_request("claude.ai", "POST", "/api/x/PerformAction", claude_frames(kChatUuid, text))},
      {"claude completion", web_request("claude.ai", "POST", kCompletionPath, R"({"prompt":)" + quoted + "}")},
      {"claude record", web_request("claude.ai", "PUT", kRecordPath, R"({"name":)" + quoted + "}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host->recorded.clear();
    host->web.fail_closed = true;
    auto [refused, none] = run(c.request);
    EXPECT_EQ(refused.action, Action::Block);
    EXPECT_EQ(refused.message, std::string(kRedactionFailedMessage));
    ASSERT_EQ(host->recorded.size(), 1u);
    EXPECT_EQ(host->recorded[0].outcome, Outcome::error);

    host->recorded.clear();
    host->web.fail_closed = false;
    auto [sent, s] = run(c.request);
    ASSERT_EQ(sent.action, Action::Rewrite);
    EXPECT_EQ(decoded(sent).find("ann@example.com"), std::string::npos);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->outcome, Outcome::warned);
    EXPECT_EQ(s->code, "redaction_failed_forwarded");
  }
}

TEST_F(DecideTest, AClaudeChatIsRedactedInItsUuidsScopeAndUnchangedFramesAreNotRewritten) {
  auto [d, s] = run(web_request("claude.ai", "POST", "/api/x/PerformAction",
                                claude_frames(kChatUuid, "write to alice@example.com")));
  ASSERT_EQ(d.action, Action::Rewrite);
  EXPECT_EQ(d.redacted, 1u);
  EXPECT_EQ(decoded(d), claude_frames(kChatUuid, "write to [EMAIL_1]"));
  auto kind = kelp_engine::EntityKind::make("EMAIL");
  EXPECT_EQ(host->scopes().lookup(host->scopes().conversation_scope(kChatUuid), *kind, 1).value(),
            "alice@example.com");

  auto [same, session] = run(web_request("claude.ai", "POST", "/api/x/PerformAction",
                                         claude_frames(kChatUuid, "nothing to hide in this one")));
  EXPECT_EQ(same.action, Action::Pass);
  EXPECT_TRUE(session);
}

TEST_F(DecideTest, ADraftIsTakenOnceAndGivesANewChatgptChatItsScope) {
  const kelp_engine::ScopeId draft = host->scopes().conversation_scope(documents::draft_key("d-1"));
  EXPECT_EQ(host->numbered(draft, "bob@example.com"), "[EMAIL_1]");
  drafts.add("d-1", host->now);
  WebRequest r = web_request("chatgpt.com", "POST", kSendPath, chatgpt_body("mail alice@example.com"));
  r.draft = "d-1";
  auto [d, s] = run(r);
  // Numbered after the document's value in the draft's scope.
  EXPECT_NE(decoded(d).find("[EMAIL_2]"), std::string::npos);
  EXPECT_FALSE(drafts.contains("d-1"));
  auto [again, s2] = run(r);
  EXPECT_NE(decoded(again).find("[EMAIL_1]"), std::string::npos);
}

}  // namespace
}  // namespace kelp_web::decide
