#include "proxy/listen/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapters/claude_web.h"
#include "adapters/test_support.h"
#include "proxy/core/clock.h"
#include "proxy/listen/forward.h"
#include "proxy/listen/listener_testing.h"
#include "proxy/listen/site_routes.h"
#include "proxy/listen/upload.h"

namespace kelp_proxy::listen {
namespace {

using kelp_adapters::test_support::frame;
using namespace testing;

constexpr std::string_view kId = "0b5c7a1e-8f3d-4c2a-9e6b-1d2f3a4b5c6d";
constexpr std::string_view kChatPath = "/api/organizations/o/PerformAction";

struct DispatchTest : ::testing::Test, SiteFixture {
  std::shared_ptr<Core> core;
  std::vector<kelp_testing::SeenRequest> seen;

  void SetUp() override { start_with(site_settings()); }
  void start_with(kelp_config::Settings s) {
    core = start(s);
    reply([this](const kelp_testing::SeenRequest& q) {
      seen.push_back(q);
      return kelp_testing::Reply::full(200, "site:" + q.method + ":" + q.body);
    });
  }
  void set(std::function<void(kelp_config::Settings&)> change) {
    kelp_config::Settings s = core->config()->settings;
    change(s);
    ASSERT_TRUE(core->apply(test_support::config_of(s)));
  }
  HttpResponse send(std::string method, std::string target, std::string body = {}, Headers headers = {}) {
    return kelp_net::run(dispatch(core, "claude.ai", request_of(std::move(method), std::move(target), headers, body)));
  }
  std::string site_body(std::size_t i = 0) {
    std::lock_guard lock(mu);
    return i < seen.size() ? seen[i].body : "(not contacted)";
  }
  std::size_t contacted() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

TEST_F(DispatchTest, AChatCallIsRedactedInItsConversationAndItsReplyRestored) {
  reply([this](const kelp_testing::SeenRequest& q) {
    seen.push_back(q);
    return echo_chat(q, kId);
  });
  HttpResponse r = send("POST", std::string(kChatPath), chat_frames(kId, "Mail alice@example.com please"));
  ASSERT_EQ(r.status, 200);
  const auto texts = kelp_adapters::claude_web::text_values(site_body());
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], "Mail [EMAIL_1] please");
  const auto answer = kelp_adapters::claude_web::text_values(body_of(r).body);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.back(), "You wrote: Mail alice@example.com please");

  auto row = rows(*core, 1).at(0);
  EXPECT_EQ(row.route, "claude_chat");
  EXPECT_EQ(row.channel, Channel::desktop);
  EXPECT_EQ(row.redacted, (KindCounts{{"EMAIL", 1}}));
  EXPECT_EQ(row.restored, 1u);
  // The chat is the one document uploads now go to.
  EXPECT_EQ(upload::recent_chat(web::mono_ms()), std::string(kId));
}

// Prompts and reply texts in a nested message of that one text: with 32 to 126 bytes the nested
// message is printable from its first byte on. The call reaches the site with the address
// replaced and every length right; the reply comes back restored in frames that parse.
TEST_F(DispatchTest, ShortNestedTextsGoOutAndComeBackWellFormed) {
  using kelp_adapters::test_support::len_field;
  auto chat = [](std::string_view text) { return frame(0, len_field(1, kId) + len_field(2, len_field(1, text))); };
  // Texts of 40 bytes; the first ends inside a placeholder that the second completes.
  const std::string reply_texts[] = {"Done: I wrote to [EMAIL_1] and to [EMAIL", "_1] about the invoice, as you asked....."};
  reply([&](const kelp_testing::SeenRequest& q) {
    seen.push_back(q);
    return kelp_testing::Reply::full(200, chat(reply_texts[0]) + chat(reply_texts[1]) + frame(2, "{}"));
  });
  struct Case {
    std::string prompt, sent;
  };
  const Case cases[] = {
      {"Mail anna.keller@example.org the invoice now.", "Mail [EMAIL_1] the invoice now."},
      {"Please write to anna.keller@example.org about the invoice today.",
       "Please write to [EMAIL_1] about the invoice today."},
      // JSON pasted into the prompt: a value written with escapes is found too.
      {R"(The API returned {"owner":"lena.koch\u0040beispiel.de"})", R"(The API returned {"owner":"[EMAIL_2]"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    const std::size_t before = contacted();
    HttpResponse r = send("POST", std::string(kChatPath), chat(c.prompt));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(site_body(before), chat(c.sent));
    static constexpr std::uint64_t kPrompt[] = {2, 1};
    EXPECT_EQ(kelp_adapters::claude_web::field_text(kelp_adapters::claude_web::protobuf_payload(site_body(before)), kPrompt),
              c.sent);
    EXPECT_EQ(body_of(r).body, chat("Done: I wrote to anna.keller@example.org and to ") +
                                   chat("anna.keller@example.org about the invoice, as you asked.....") + frame(2, "{}"));
  }
}

// The upstream address is "https://" with the tunnel's host and the request's target: anything but
// a plain host name and a path there would send the app's request, cookies and all, elsewhere.
TEST_F(DispatchTest, OnlyAPathOnTheTunnelsOwnHostIsForwarded) {
  struct Case {
    std::string host, method, target;
  };
  const Case cases[] = {
      {"claude.ai", "POST", "@127.0.0.1:9/x/PerformAction"},
      {"claude.ai", "POST", ":8443/x/PerformAction"},
      {"claude.ai", "GET", "@sink.test/assets/app.js"},
      {"claude.ai", "GET", "https://sink.test/x"},
      {"claude.ai", "GET", "*"},
      {"127.0.0.1/x.claude.ai", "POST", "/x/PerformAction"},
      {"sink.test#.claude.ai", "POST", "/x/PerformAction"},
      {"sink.test?.claude.ai", "GET", "/assets/app.js"},
  };
  for (const Case& c : cases) {
    HttpResponse r = kelp_net::run(
        dispatch(core, c.host, request_of(c.method, c.target, {}, chat_frames(kId, "Mail alice@example.com"))));
    EXPECT_EQ(r.status, 400) << c.host << " " << c.target;
    EXPECT_EQ(body_of(r).body, kNotOnHost) << c.host << " " << c.target;
  }
  EXPECT_EQ(contacted(), 0u);
  EXPECT_TRUE(router.targets().empty());
  // A path on the host goes on as before.
  EXPECT_EQ(send("GET", "/assets/app.js").status, 200);
}

// One completion event of the Claude site's reply.
std::string completion_event(std::string_view text, std::string_view stop = "null") {
  return "event: completion\ndata: {\"type\":\"completion\",\"completion\":\"" + std::string(text) +
         "\",\"stop_reason\":" + std::string(stop) + "}\n\n";
}

// The site's reply to a completion call: "You wrote: " with the prompt, split inside a
// placeholder, in pieces the site sends apart (the last after `pause`).
kelp_testing::Reply echo_completion(const kelp_testing::SeenRequest& q, std::chrono::milliseconds pause = {}) {
  const auto json = boost::json::parse(q.body);
  const std::string prompt(json.at("prompt").as_string());
  const std::size_t cut = prompt.find('[') == std::string::npos ? 0 : prompt.find('[') + 4;
  return kelp_testing::Reply::chunked(200, {{"Content-Type", "text/event-stream"}})
      .chunk(completion_event("You wrote: " + prompt.substr(0, cut)))
      .chunk(completion_event(prompt.substr(cut) + " - "))
      .wait(pause)
      .chunk(completion_event("done", "\"stop_sequence\""))
      .end_chunks();
}

// Every "completion" text of a reply, in order.
std::string completion_text(std::string_view body) {
  std::string out;
  for (std::size_t at = 0; (at = body.find("\"completion\":\"", at)) != std::string_view::npos;) {
    at += 14;
    out += body.substr(at, body.find('"', at) - at);
  }
  return out;
}

// The desktop app's completion call: its prompt redacted in the conversation's scope, its reply
// restored in that scope as it streams, and the exchange recorded once.
TEST_F(DispatchTest, ACompletionCallsReplyIsRestoredAsItStreams) {
  const std::string path = "/api/organizations/o/chat_conversations/" + std::string(kId);
  reply([this](const kelp_testing::SeenRequest& q) {
    seen.push_back(q);
    return echo_completion(q);
  });
  for (const std::string_view call : {"/completion", "/retry_completion"}) {
    SCOPED_TRACE(call);
    const std::size_t before = contacted();
    HttpResponse r = send("POST", path + std::string(call), R"({"prompt":"Mail alice@example.com","files":[]})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(boost::json::parse(site_body(before)).at("prompt").as_string(), "Mail [EMAIL_1]");
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<BodyStream>>(r.body));  // not gathered first
    EXPECT_EQ(completion_text(body_of(r).body), "You wrote: Mail alice@example.com - done");
  }
  const auto listed = rows(*core, 2);
  ASSERT_EQ(listed.size(), 2u);  // once per call
  for (const ActivityRecord& row : listed) {
    EXPECT_EQ(row.route, "claude_completion");
    EXPECT_EQ(row.channel, Channel::desktop);
    EXPECT_EQ(row.redacted, (KindCounts{{"EMAIL", 1}}));
    EXPECT_EQ(row.restored, 1u);
    EXPECT_EQ(row.upstream_status, 200);
  }
  // The conversation is the one document uploads now go to.
  EXPECT_EQ(upload::recent_chat(web::mono_ms()), std::string(kId));
}

// The app gets the first words while the site is still writing the rest.
TEST_F(DispatchTest, ACompletionReplysFirstPiecesComeBeforeItsEnd) {
  reply([this](const kelp_testing::SeenRequest& q) {
    seen.push_back(q);
    return echo_completion(q, std::chrono::seconds(2));
  });
  HttpResponse r = send("POST", "/api/organizations/o/chat_conversations/" + std::string(kId) + "/completion",
                        R"({"prompt":"Mail alice@example.com"})");
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<BodyStream>>(r.body));
  // Everything the site sent before its pause, however the pieces fall, and not waiting for the rest.
  BodyStream& stream = *std::get<std::unique_ptr<BodyStream>>(r.body);
  std::string got;
  while (completion_text(got).find(" - ") == std::string::npos) {
    const Pulled piece = pull(stream, 1);
    if (piece.pieces == 0) break;
    got += piece.body;
  }
  EXPECT_THAT(completion_text(got), ::testing::StartsWith("You wrote: Mail alice@example.com - "));
  r = HttpResponse{};  // the app went away before the end: still recorded, once
  const auto listed = rows(*core, 1);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.at(0).route, "claude_completion");
  EXPECT_EQ(listed.at(0).restored, 1u);
}

TEST_F(DispatchTest, WhilePausedSiteRoutesAreRefusedUnreadAndOtherTrafficFlows) {
  core->set_running(false);
  HttpResponse chat = send("POST", std::string(kChatPath), chat_frames(kId, "alice@example.com"));
  EXPECT_EQ(chat.status, 503);
  EXPECT_EQ(body_of(chat).body, "Kelp is paused.");
  EXPECT_EQ(contacted(), 0u);
  HttpResponse asset = send("GET", "/assets/app.js");
  EXPECT_EQ(asset.status, 200);
  EXPECT_EQ(body_of(asset).body, "site:GET:");
}

TEST_F(DispatchTest, ChatsThatCannotBePlacedOrRedactedFollowFailClosed) {
  struct Case {
    std::string name;
    bool fail_closed;
    std::string body;
    int status;
    Outcome outcome;
    std::string code;
  };
  const Case cases[] = {
      {"prompt without id, closed", true, chat_frames("", "Mail alice@example.com"), 500, Outcome::error,
       "redaction_failed"},
      {"prompt without id, open", false, chat_frames("", "Mail alice@example.com"), 200, Outcome::warned,
       "redaction_failed_forwarded"},
  };
  for (const Case& c : cases) {
    set([&](kelp_config::Settings& s) { s.behavior.fail_closed = c.fail_closed; });
    const std::size_t before = contacted();
    HttpResponse r = send("POST", std::string(kChatPath), c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 500) {
      EXPECT_EQ(body_of(r).body, kChatRefused) << c.name;
      EXPECT_EQ(contacted(), before) << c.name;
    } else {
      EXPECT_EQ(site_body(before), c.body) << c.name;  // sent as it came
    }
    auto row = rows(*core, 1).at(0);
    EXPECT_EQ(row.outcome, c.outcome) << c.name;
    EXPECT_EQ(row.error, c.code) << c.name;
  }
}

TEST_F(DispatchTest, TheLastChatSeenMovesEvenWhenItsRedactionFails) {
  constexpr std::string_view kOther = "11111111-2222-4333-8444-555555555555";
  upload::seen_chat("an-earlier-chat");
  // The id is readable, the second frame claims a compression it does not have: the body cannot
  // be checked.
  const std::string body = chat_frames(kOther, "hello") + frame(1, "not compressed at all");
  HttpResponse r = send("POST", std::string(kChatPath), body);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(contacted(), 0u);
  EXPECT_EQ(upload::recent_chat(web::mono_ms()), std::string(kOther));
}

TEST_F(DispatchTest, RecordsThatAreNotJsonAreRefusedWhileFailClosed) {
  HttpResponse r = send("PUT", "/api/organizations/o/chat_conversations/" + std::string(kId), "not json");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r).body, kRecordRefused);
  EXPECT_EQ(contacted(), 0u);
  auto row = rows(*core, 1).at(0);
  EXPECT_EQ(row.route, "claude_conversation");
  EXPECT_EQ(row.error, "redaction_failed");
}

TEST_F(DispatchTest, ABodyOverTheLimitIsRefusedWithoutContactingTheSite) {
  set([](kelp_config::Settings& s) { s.proxy.max_body_mb = 1; });
  HttpResponse r = send("POST", std::string(kChatPath), std::string((1 << 20) + 1, 'x'));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(body_of(r).body, kTooLarge);
  EXPECT_EQ(contacted(), 0u);
}

TEST_F(DispatchTest, RateLimitsAreAlwaysRecordedWhateverTheMode) {
  struct Case {
    kelp_config::Mode mode;
    std::string target;
    std::string route;
  };
  // Routes apart, so that repeated 429s are not folded into one row.
  const Case cases[] = {
      {kelp_config::Mode::redact, "/api/organizations/o/chat_conversations", "claude_sidebar"},
      {kelp_config::Mode::audit, "/v1/code/sessions", "claude_session"},
      {kelp_config::Mode::off, "/api/organizations/o/chat_conversations/" + std::string(kId), "claude_conversation"},
  };
  reply([](const kelp_testing::SeenRequest&) { return kelp_testing::Reply::full(429, "slow down"); });
  std::size_t n = 0;
  for (const Case& c : cases) {
    set([&](kelp_config::Settings& s) { s.behavior.mode = c.mode; });
    HttpResponse r = send("GET", c.target);
    EXPECT_EQ(r.status, 429);
    auto listed = rows(*core, ++n);
    ASSERT_EQ(listed.size(), n) << c.route;
    EXPECT_EQ(listed.at(0).outcome, Outcome::rate_limited);
    EXPECT_EQ(listed.at(0).route, c.route);
  }
}

TEST_F(DispatchTest, AuditCountsWhatItWouldRedactAndSendsTheBodyAsItCame) {
  set([](kelp_config::Settings& s) { s.behavior.mode = kelp_config::Mode::audit; });
  const std::string body = chat_frames(kId, "Mail alice@example.com");
  HttpResponse r = send("POST", std::string(kChatPath), body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(site_body(), body);
  auto row = rows(*core, 1).at(0);
  EXPECT_EQ(row.outcome, Outcome::audited);
  EXPECT_EQ(row.mode, "audit");
  EXPECT_EQ(row.redacted, (KindCounts{{"EMAIL", 1}}));
}

TEST_F(DispatchTest, AFailedExchangeIsRecordedAsAnError) {
  router.refuse_next(4);
  HttpResponse r = send("POST", std::string(kChatPath), chat_frames(kId, "Mail alice@example.com"));
  EXPECT_EQ(r.status, 502);
  auto row = rows(*core, 1).at(0);
  EXPECT_EQ(row.outcome, Outcome::error);
  EXPECT_EQ(row.error, "upstream_unreachable");
  EXPECT_EQ(row.redacted, (KindCounts{{"EMAIL", 1}}));
}

TEST_F(DispatchTest, LargeAndSmallBodiesAreRewrittenAlike) {
  std::vector<std::string> sent;
  for (std::size_t size : {kRewriteInPlace, kRewriteInPlace + 1}) {
    // Padding in a text of its own brings the frames to the size.
    const std::string head = chat_frames(kId, "Mail alice@example.com");
    std::string padding(size - head.size() - 8, 'p');
    std::string body = chat_frames(kId, "Mail alice@example.com " + padding);
    while (body.size() < size) body = chat_frames(kId, "Mail alice@example.com " + (padding += 'p'));
    while (body.size() > size) body = chat_frames(kId, "Mail alice@example.com " + (padding.pop_back(), padding));
    ASSERT_EQ(body.size(), size);
    const std::size_t before = contacted();
    EXPECT_EQ(send("POST", std::string(kChatPath), body).status, 200);
    const auto texts = kelp_adapters::claude_web::text_values(site_body(before));
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(texts[1].starts_with("Mail [EMAIL_1] p")) << size;
  }
}

}  // namespace
}  // namespace kelp_proxy::listen
