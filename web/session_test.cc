#include "web/session.h"

#include <gtest/gtest.h>

#include <functional>

#include "adapters/claude_web.h"
#include "adapters/claude_web_session.h"
#include "adapters/test_support.h"
#include "testing/capture_log.h"
#include "testing/temp_dir.h"
#include "text/base64.h"
#include "web/scopes.h"
#include "web/test_host.h"

namespace kelp_web::session {
namespace {

using kelp_adapters::claude_web::kEndOfStream;
using kelp_adapters::test_support::frame;
using kelp_adapters::test_support::len_field;
using kelp_adapters::test_support::varint_field;
using settings::Mode;
using settings::Outcome;

constexpr std::string_view kEmail = "alice@example.com";
const std::string kId = "0b7e3a2c-5d1f-4a8e-9c6b-2f4d8e1a7b3c";

// A Claude chat reply frame carrying one piece of the answer's text.
std::string delta(std::string_view text) {
  return frame(0, len_field(1, kId) + len_field(2, varint_field(1, 0) + len_field(2, text)));
}

const std::string kChatgptReply = R"(event: delta
data: {"p": "", "o": "add", "v": {"message": {"id": "m1", "author": {"role": "assistant"}, "content": {"content_type": "text", "parts": [""]}, "status": "in_progress"}, "conversation_id": "c-123"}, "c": 0}

event: delta
data: {"p": "/message/content/parts/0", "o": "append", "v": "Write to [EM"}

event: delta
data: {"v": "AIL_1] now"}

data: [DONE]

)";

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() { EXPECT_EQ(host->numbered(scope, kEmail), "[EMAIL_1]"); }

  Session make(Restore restore, Outcome outcome = Outcome::sent) {
    return Session(*host, std::move(restore), "claude.ai", "web_claude_chat", Mode::redact, outcome);
  }
  // Every piece pushed, the last marked done; the outputs joined.
  std::string run(Session& s, const std::vector<std::string>& pieces) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) out += s.push(*host, pieces[i], i + 1 == pieces.size());
    return out;
  }

  std::unique_ptr<testing::TestHost> host = testing::TestHost::in_memory();
  kelp_engine::ScopeId scope = host->scopes().conversation_scope(kId);
};

TEST_F(SessionTest, ClaudeChatFramesInAnyChunkingGiveTheWholeReply) {
  const std::string reply = delta("Write to [EMA") + delta("IL_1] tod") + delta("ay [EMAIL_") + frame(kEndOfStream, "{}");
  kelp_adapters::claude_web::ChatSession whole(host->engine(), scope);
  const std::string want = whole.restore_response(reply).body;
  ASSERT_NE(want.find(kEmail), std::string::npos);
  for (std::size_t cut = 0; cut <= reply.size(); ++cut) {
    Session s = make(claude_chat(host->engine(), scope));
    s.content_type = "application/connect+proto";
    const std::string first = s.push(*host, reply.substr(0, cut), false);
    EXPECT_EQ(first + s.push(*host, reply.substr(cut), true), want) << cut;
    // A frame split across chunks gives nothing until a later frame or the end shows it is whole.
    if (cut < reply.size() / 3) {
      EXPECT_EQ(first, "") << cut;
    }
    EXPECT_EQ(s.restored, 1u) << cut;
  }
}

TEST_F(SessionTest, ClaudeChatEndAndLeftovers) {
  Session s = make(claude_chat(host->engine(), scope));
  s.content_type = "application/connect+json";
  const std::string eos = frame(kEndOfStream, "{}");
  EXPECT_EQ(s.push(*host, delta("Hi [EMAIL"), false), "");  // held: the next frame may be the last
  // The held frame is finished with the restorer's held text, then the end frame as it came.
  const std::string out = s.push(*host, eos, false);
  EXPECT_EQ(out, delta("Hi [EMAIL") + eos);
  // Three bytes that never make a frame header come back as they are, after the finished frame.
  const std::string leftover("\x00\x00\x01", 3);
  EXPECT_EQ(s.push(*host, delta("x") + leftover, true), delta("x") + leftover);
}

TEST_F(SessionTest, ClaudeChatWithoutStreamingTypeIsRestoredWhole) {
  Session s = make(claude_chat(host->engine(), scope));
  s.content_type = "application/proto";
  EXPECT_EQ(s.push(*host, delta("Hi [EMAIL_1]"), false), "");
  EXPECT_EQ(s.push(*host, "", true), delta("Hi " + std::string(kEmail)));
  EXPECT_EQ(s.restored, 1u);
}

TEST_F(SessionTest, ChatgptReplyInPiecesBindsTheNewChat) {
  const kelp_engine::ScopeId new_chat = host->scopes().conversation_scope("chatgpt-new:t1");
  host->numbered(new_chat, kEmail);
  Session s = make(chatgpt_reply(host->engine(), new_chat, true));
  const std::size_t cut = kChatgptReply.find("event: delta", 10);
  const std::string out = run(s, {kChatgptReply.substr(0, cut), kChatgptReply.substr(cut)});
  EXPECT_NE(out.find("Write to "), std::string::npos);
  EXPECT_NE(out.find(kEmail), std::string::npos);
  EXPECT_EQ(s.restored, 1u);
  EXPECT_EQ(chatgpt_scope(*host, "c-123"), new_chat);
  EXPECT_EQ(chatgpt_scope(*host, "c-other"), host->scopes().conversation_scope("chatgpt:c-other"));
}

TEST_F(SessionTest, ChatgptBindingFailsOnceWithAWarning) {
  kelp_testing::CaptureLog log;
  host->test_scopes().fail_bind = true;
  Session s = make(chatgpt_reply(host->engine(), scope, true));
  for (char c : kChatgptReply) s.push(*host, std::string(1, c), false);
  s.push(*host, "", true);
  EXPECT_EQ(log.count("could not remember the new ChatGPT conversation"), 1u);
  EXPECT_EQ(chatgpt_scope(*host, "c-123"), host->scopes().conversation_scope("chatgpt:c-123"));
}

TEST_F(SessionTest, ChatgptReplyThatIsNoStreamIsRestoredWhole) {
  Session s = make(chatgpt_reply(host->engine(), scope, false));
  s.content_type = "application/json";
  s.forms = {"never removed here"};
  EXPECT_EQ(s.push(*host, R"({"title": "to [EMAIL_1]", )", false), "");
  EXPECT_EQ(s.push(*host, R"("n": "never removed here"})", true),
            R"({"title":"to alice@example.com","n":"never removed here"})");
}

TEST_F(SessionTest, WholeKindsRestoreAndStripTheNote) {
  host->web.explain_placeholders = true;
  const note::Forms forms = note::note_forms(*host, scope);
  ASSERT_EQ(forms.size(), 2u);
  std::string note_json;
  kelp_text::json::json_escape(forms[1], note_json);  // the restored form, as a record shows it
  const kelp_engine::ScopeId chatgpt_chat = chatgpt_scope(*host, "g1");
  host->numbered(chatgpt_chat, "bob@example.com");
  struct Case {
    std::string name;
    Restore restore;
    std::string body, want;
    std::uint64_t restored;
  };
  std::vector<Case> cases;
  cases.push_back({"claude record", restore::ClaudeRecord{scope},
                   R"({"chat_messages": [{"text": ")" + note_json + R"(Mail [EMAIL_1]"}]})",
                   R"({"chat_messages":[{"text":"Mail alice@example.com"}]})", 1});
  cases.push_back({"chatgpt conversation", restore::ChatgptConversation{scope},
                   R"({"mapping": {"a": {"parts": [")" + note_json + R"(x [EMAIL_1]"]}}})",
                   R"({"mapping":{"a":{"parts":["x alice@example.com"]}}})", 1});
  cases.push_back({"claude chat list", restore::ClaudeChatList{},
                   R"([{"uuid": ")" + kId + R"(", "name": "For [EMAIL_1]"}])", R"([{"uuid":")" + kId + R"(","name":"For alice@example.com"}])", 1});
  cases.push_back({"chatgpt chat list", restore::ChatgptChatList{}, R"({"items": [{"id": "g1", "title": "[EMAIL_1]"}]})",
                   R"({"items":[{"id":"g1","title":"bob@example.com"}]})", 1});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = make(std::move(c.restore));
    const std::size_t half = c.body.size() / 2;
    EXPECT_EQ(run(s, {c.body.substr(0, half), c.body.substr(half)}), c.want);
    EXPECT_EQ(s.restored, c.restored);
  }
}

TEST_F(SessionTest, CompletionStreamStripsTheSessionForms) {
  host->web.explain_placeholders = true;
  Session s = make(claude_completion(host->engine(), scope));
  // The forms of the chat's own scope: the note's example is restored like any placeholder, so
  // the stream carries the second form.
  s.forms = note::note_forms(*host, scope);
  ASSERT_EQ(s.forms.size(), 2u);
  std::string note_json;
  kelp_text::json::json_escape(s.forms[0], note_json);
  const std::string wire = "event: completion\ndata: {\"type\":\"completion\",\"completion\":\"" + note_json +
                           "To [EMA\"}\n\nevent: completion\ndata: {\"type\":\"completion\",\"completion\":\"IL_1]\"}\n\n";
  const std::string out = run(s, {wire.substr(0, 30), wire.substr(30)});
  EXPECT_EQ(out.find("Privacy note"), std::string::npos);
  EXPECT_NE(out.find(R"("completion":"alice@example.com")"), std::string::npos) << out;
  EXPECT_EQ(s.restored, 2u);  // the note's example counts too
}

TEST_F(SessionTest, WholeRepliesAreBounded) {
  Session s = make(restore::ClaudeRecord{scope});
  const std::string piece(Session::kMaxWholeReply / 4, 'a');
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.push(*host, piece, false), "");
  // One more byte: everything gathered goes on as it came, and so does the rest.
  EXPECT_EQ(s.push(*host, "b", false).size(), Session::kMaxWholeReply + 1);
  EXPECT_EQ(s.push(*host, "[EMAIL_1]", true), "[EMAIL_1]");
  s.record(*host);
  ASSERT_EQ(host->recorded.size(), 1u);
  EXPECT_EQ(host->recorded[0].error, "reply_too_large");
}

TEST_F(SessionTest, ChatFramesAreWaitedForWithinTheBound) {
  Session s = make(claude_chat(host->engine(), scope));
  s.content_type = "application/connect+proto";
  EXPECT_EQ(s.push(*host, delta("Hi [EMAIL_1]"), false), "");
  // A frame header that claims 4 GiB: held back up to the bound, then everything goes on.
  const std::string huge_header("\x00\xff\xff\xff\xff", 5);
  const std::string filler(Session::kMaxWholeReply / 2, 'f');
  EXPECT_EQ(s.push(*host, huge_header + filler, false), "");
  const std::string out = s.push(*host, filler, false);
  const std::string restored = delta("Hi " + std::string(kEmail));
  EXPECT_EQ(out.size(), restored.size() + huge_header.size() + 2 * filler.size());
  EXPECT_TRUE(out.starts_with(restored + huge_header));
  EXPECT_EQ(s.push(*host, "[EMAIL_1]", true), "[EMAIL_1]");
  EXPECT_TRUE(s.unrestored);
}

TEST_F(SessionTest, Record) {
  struct Case {
    std::string name;
    std::uint64_t restored, redacted;
    Outcome outcome;
    std::optional<std::uint16_t> status;
    std::optional<std::string> error;
    bool recorded;
    Outcome want_outcome;
  };
  const Case cases[] = {
      {"quiet", 0, 0, Outcome::sent, 200, std::nullopt, false, {}},
      {"quiet, cut off", 0, 0, Outcome::passed, std::nullopt, "never_finished", false, {}},
      {"rate limited", 0, 0, Outcome::sent, 429, std::nullopt, true, Outcome::rate_limited},
      {"restored", 2, 0, Outcome::sent, 200, std::nullopt, true, Outcome::sent},
      {"redacted, cut off", 0, 3, Outcome::sent, std::nullopt, "tab closed", true, Outcome::sent},
      {"warned", 0, 0, Outcome::warned, 200, std::nullopt, true, Outcome::warned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host->recorded.clear();
    Session s = make(restore::ClaudeChatList{}, c.outcome);
    s.restored = c.restored;
    if (c.redacted) s.redacted["EMAIL"] = c.redacted;
    s.status = c.status;
    s.error = c.error;
    s.unsupported_parts = 1;
    s.record(*host);
    ASSERT_EQ(host->recorded.size(), c.recorded ? 1u : 0u);
    if (!c.recorded) continue;
    const settings::Activity& a = host->recorded[0];
    EXPECT_EQ(a.provider, "claude.ai");
    EXPECT_EQ(a.route, "web_claude_chat");
    EXPECT_EQ(a.mode, "redact");
    EXPECT_EQ(a.outcome, c.want_outcome);
    EXPECT_EQ(a.restored, c.restored);
    EXPECT_EQ(a.upstream_status, c.status);
    EXPECT_EQ(a.unsupported_parts, 1u);
    EXPECT_EQ(a.error, c.error ? std::optional<std::string>("reply_cut_off") : std::nullopt);
  }
}

TEST_F(SessionTest, RespondTakesTheChunkOverAndCapturesWithinBounds) {
  Session s = make(claude_completion(host->engine(), scope));
  decide::WebRequest request{"claude.ai", "POST", "/c", kelp_text::base64::encode("req"), std::nullopt, 0};
  decide::Decision decision{decide::Action::Rewrite, kelp_text::base64::encode("sent"), "t", std::nullopt, 1};
  s.capture = Capture::make(request, decision);
  EXPECT_EQ(s.capture->request_body, "req");
  EXPECT_EQ(s.capture->sent_body, "sent");
  EXPECT_EQ(kelp_text::json::write(s.capture->decision),
            R"({"action":"rewrite","redacted":1,"message":null,"restores_reply":true})");
  // Ten MiB of reply in 1 MiB chunks; each capture keeps the first 8 MiB.
  const std::string mib = "event: completion\ndata: {\"completion\":\"" + std::string(1024 * 1024 - 50, 'x') + "\"}\n\n";
  std::size_t sent = 0;
  for (int i = 0; i < 10; ++i) {
    WebChunk chunk{.ticket = "t", .status = 201, .content_type = "text/event-stream"};
    chunk.done = i == 9;
    if (i == 9) chunk.error = "stream reset";
    sent += respond(*host, s, chunk, mib).size();
  }
  EXPECT_EQ(s.status, 201);
  EXPECT_EQ(s.content_type, "text/event-stream");
  EXPECT_EQ(s.error, "stream reset");
  EXPECT_GT(sent, Capture::kMaxBytes);
  EXPECT_EQ(s.capture->reply.size(), Capture::kMaxBytes);
  EXPECT_EQ(s.capture->restored_reply.size(), Capture::kMaxBytes);
  std::string all;
  for (int i = 0; i < 10; ++i) all += mib;
  EXPECT_TRUE(s.capture->reply.str() == all.substr(0, Capture::kMaxBytes));

  decide::WebRequest broken = request;
  broken.body = "cmV";  // unpadded: kept as empty
  EXPECT_EQ(Capture::make(broken, decide::Decision{}).request_body, "");
}

TEST(Tickets, AreThirtyTwoLowerHexDigits) {
  for (int i = 0; i < 50; ++i) {
    auto t = new_ticket();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), 32u);
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos) << *t;
  }
}

class SessionsTest : public SessionTest {
 protected:
  // A session started at `at` with one value redacted, so that dropping it is recorded.
  Session started(std::uint64_t at) {
    host->now = at;
    Session s = make(restore::ClaudeChatList{});
    s.redacted["EMAIL"] = 1;
    return s;
  }
};

TEST_F(SessionsTest, ExpiresAfterFifteenMinutes) {
  Sessions map;
  auto a = map.insert(*host, started(1'000));
  auto b = map.insert(*host, started(1'001));
  ASSERT_TRUE(a && b);
  host->now = 1'000 + Sessions::kMaxAgeMs + 1;  // a is 900,001 ms old, b exactly 900,000
  auto c = map.insert(*host, started(host->now));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->finished.size(), 1u);
  EXPECT_FALSE(map.take(a->ticket));
  EXPECT_TRUE(map.take(b->ticket));
  ASSERT_EQ(host->recorded.size(), 1u);
  EXPECT_EQ(host->recorded[0].error, "reply_cut_off");
}

TEST_F(SessionsTest, HoldsAtMost512DroppingTheOldest) {
  Sessions map;
  std::vector<std::string> tickets;
  for (std::size_t i = 0; i < Sessions::kMaxSessions; ++i) {
    auto r = map.insert(*host, started(10'000 + i));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->finished.empty());
    tickets.push_back(r->ticket);
  }
  EXPECT_EQ(map.size(), 512u);
  auto r = map.insert(*host, started(20'000));
  ASSERT_TRUE(r);
  EXPECT_EQ(map.size(), 512u);
  ASSERT_EQ(r->finished.size(), 1u);
  EXPECT_FALSE(map.take(tickets[0]));
  auto second = map.take(tickets[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->started_ms, 10'001u);
  map.put_back(tickets[1], std::move(*second));
  EXPECT_EQ(map.size(), 512u);
  EXPECT_FALSE(map.take("unknown"));
}

// Sessions opened within one millisecond (a busy browser) still leave in the order they came.
TEST_F(SessionsTest, OfSessionsStartedTogetherTheFirstFiledIsDroppedFirst) {
  Sessions map;
  std::vector<std::string> tickets;
  for (std::size_t i = 0; i <= Sessions::kMaxSessions; ++i) {
    auto r = map.insert(*host, started(7'000));
    ASSERT_TRUE(r);
    tickets.push_back(r->ticket);
    ASSERT_EQ(r->finished.size(), i == Sessions::kMaxSessions ? 1u : 0u);
  }
  EXPECT_FALSE(map.take(tickets[0]));
  EXPECT_TRUE(map.take(tickets[1]));
  EXPECT_TRUE(map.take(tickets.back()));
}

TEST_F(SessionsTest, FinishRecordsAndHandsBackHowTheReplyWent) {
  Session s = started(5);
  s.capture = Capture{};
  s.capture->reply.append("r");
  s.status = 200;
  s.content_type = "text/event-stream";
  s.restored = 2;
  s.unknown_events = 1;
  s.error = "tab closed";
  Finished f = finish(*host, std::move(s));
  ASSERT_TRUE(f.capture);
  EXPECT_EQ(f.capture->reply.str(), "r");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.content_type, "text/event-stream");
  EXPECT_EQ(f.route, "web_claude_chat");
  EXPECT_EQ(f.restored, 2u);
  EXPECT_EQ(f.unknown_events, 1u);
  EXPECT_EQ(f.error, "tab closed");
  EXPECT_EQ(host->recorded.size(), 1u);
}

// After a restart on the encrypted vault an earlier chat keeps its scopes, and the values
// numbered in them still come back.
TEST(SessionsOnDisk, ScopesAndValuesSurviveARestart) {
  kelp_testing::TempDir dir;
  const std::string title = R"({"first_session_message":"Hello there, plan my week"})";
  kelp_engine::ScopeId chat, titled, gpt;
  {
    auto host = testing::TestHost::on_disk(dir / "data");
    ASSERT_TRUE(host);
    const std::string frames = frame(0, len_field(1, kId) + len_field(2, "Mail alice@example.com"));
    auto found = scopes::chat_scope(frames, *host->engine(), host->scopes(), true);
    ASSERT_EQ(found.kind, scopes::ChatScope::Scoped);
    chat = found.scope;
    EXPECT_EQ(host->numbered(chat, kEmail), "[EMAIL_1]");
    scopes::PromptHints hints;
    titled = hints.title_scope(title, host->scopes(), 0);
    gpt = host->scopes().conversation_scope("chatgpt-new:t");
    Session s(*host, chatgpt_reply(host->engine(), gpt, true), "chatgpt.com", "web_chatgpt_chat", Mode::redact,
              Outcome::sent);
    s.push(*host, kChatgptReply, true);
  }
  auto host = testing::TestHost::on_disk(dir / "data");
  ASSERT_TRUE(host);
  const std::string frames = frame(0, len_field(1, kId) + len_field(2, "Later message"));
  EXPECT_EQ(scopes::chat_scope(frames, *host->engine(), host->scopes(), true).scope, chat);
  scopes::PromptHints fresh;
  EXPECT_EQ(fresh.title_scope(title, host->scopes(), 0), titled);
  EXPECT_EQ(chatgpt_scope(*host, "c-123"), gpt);
  Session s(*host, restore::ClaudeRecord{chat}, "claude.ai", "web_claude_conversation", Mode::redact, Outcome::sent);
  EXPECT_EQ(s.push(*host, R"({"text":"to [EMAIL_1]"})", true), R"({"text":"to alice@example.com"})");
}

// A reply Kelp fails, before its first piece (no ticket could be made) or within one (restoring
// threw), still leaves its exchange's record, as a failure, even when nothing else would have made
// it worth a row; the session ends with its capture, which says how it ended.
TEST_F(SessionsTest, AReplyKelpFailsIsRecordedAsAFailure) {
  struct Case {
    const char* name;
    std::function<std::optional<Finished>(Session)> fail;
  };
  const Case cases[] = {
      {"no ticket",
       [&](Session s) -> std::optional<Finished> {
         Sessions map([]() -> kelp::expected<std::string, std::string> {
           return kelp::make_unexpected(std::string("system random source"));
         });
         auto r = map.insert(*host, std::move(s));
         EXPECT_FALSE(r);
         EXPECT_EQ(map.size(), 0u);
         if (r) return std::nullopt;
         EXPECT_EQ(r.error().error, "system random source");
         return std::move(r.error().finished);
       }},
      {"restoring throws",
       [&](Session s) -> std::optional<Finished> {
         host->test_scopes().throw_bind = true;
         WebChunk piece;
         piece.ticket = "t";
         Fed fed = feed(*host, std::move(s), piece, kChatgptReply);
         host->test_scopes().throw_bind = false;
         EXPECT_TRUE(fed.failure);
         EXPECT_FALSE(fed.session);
         return std::move(fed.finished);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host->recorded.clear();
    Session s = make(chatgpt_reply(host->engine(), scope, true));  // nothing redacted: a quiet exchange
    s.capture.emplace();
    s.capture->site = "chatgpt.com";
    std::optional<Finished> ended = c.fail(std::move(s));
    ASSERT_EQ(host->recorded.size(), 1u);
    EXPECT_EQ(host->recorded[0].error, "restore_failed");
    EXPECT_EQ(host->recorded[0].outcome, Outcome::error);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(ended->capture);
    EXPECT_EQ(ended->capture->site, "chatgpt.com");
    EXPECT_EQ(ended->error, "restore_failed");
  }
}

// Pieces fed one by one: the session comes back until the last, which ends and records it.
TEST_F(SessionTest, FeedingHandsTheSessionBackUntilTheLastPiece) {
  const std::size_t cut = kChatgptReply.find("event: delta", 10);
  WebChunk piece;
  piece.ticket = "t";
  Fed first = feed(*host, make(chatgpt_reply(host->engine(), scope, false)), piece, kChatgptReply.substr(0, cut));
  ASSERT_TRUE(first.session);
  EXPECT_FALSE(first.finished);
  piece.done = true;
  Fed last = feed(*host, std::move(*first.session), piece, kChatgptReply.substr(cut));
  EXPECT_FALSE(last.session);
  ASSERT_TRUE(last.finished);
  EXPECT_FALSE(last.failure);
  EXPECT_NE((first.out + last.out).find(kEmail), std::string::npos);
  ASSERT_EQ(host->recorded.size(), 1u);
  EXPECT_EQ(host->recorded[0].restored, 1u);
}

}  // namespace
}  // namespace kelp_web::session
