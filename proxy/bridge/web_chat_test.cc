#include "proxy/bridge/web_chat.h"

#include <gtest/gtest.h>

#include "adapters/claude_web.h"
#include "adapters/test_support.h"
#include "proxy/bridge/web_testing.h"
#include "text/json.h"
#include "web/test_host.h"

namespace kelp_proxy::web {
namespace {

namespace bj = boost::json;
using bridge_testing::body_of;

constexpr std::string_view kSendPath = "/backend-api/conversation";
constexpr std::string_view kEmail = "alice@example.com";

std::string chatgpt_send(std::string_view text) {
  std::string parts;
  kelp_text::json::write_string(text, parts);
  return R"({"action":"next","messages":[{"author":{"role":"user"},"content":{"content_type":"text","parts":[)" +
         parts + "]}}]}";
}

class WebChatTest : public web_testing::WebRoutesTest {
 protected:
  std::string web_request(std::string_view site, std::string_view method, std::string_view path,
                          std::string_view body) {
    bj::object o{{"site", site}, {"method", method}, {"path", path}, {"body", b64(body)}};
    return bj::serialize(o);
  }
  // A ChatGPT send of `text`; its decision.
  bj::object send_text(std::string_view text) {
    return answer("request", web_request("chatgpt.com", "POST", kSendPath, chatgpt_send(text)));
  }
  // One piece of the reply under `ticket`; the bytes to give to the page.
  std::string piece(std::string_view ticket, std::optional<std::string_view> bytes, bool done,
                    std::string_view more = R"(,"content_type":"text/event-stream","status":200)") {
    std::string body = R"({"ticket":")" + std::string(ticket) + "\"";
    if (bytes) body += R"(,"chunk":")" + b64(*bytes) + "\"";
    body += done ? R"(,"done":true)" : "";
    body += std::string(more) + "}";
    const bj::object a = answer("response", body);
    return a.contains("chunk") ? unb64(a.at("chunk")) : "(no answer)";
  }
};

TEST_F(WebChatTest, AChatgptSendIsRewrittenAndItsReplyRestoredPieceByPiece) {
  start();
  const bj::object d = send_text("mail alice@example.com please");
  ASSERT_EQ(d.at("action"), "rewrite");
  EXPECT_EQ(d.at("redacted"), 1);
  const std::string sent = unb64(d.at("body"));
  EXPECT_EQ(sent.find(kEmail), std::string::npos) << sent;
  EXPECT_NE(sent.find("[EMAIL_1]"), std::string::npos) << sent;
  const std::string ticket(d.at("ticket").as_string());
  EXPECT_EQ(ticket.size(), 32u);
  EXPECT_EQ(ticket.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(extension_requests(), 0u);  // recorded when the reply ends

  // Cut inside the placeholder: the first piece holds it back, the next completes it.
  const std::string reply = kelp_web::testing::chatgpt_reply_saying("Hi [EMAIL_1], bye");
  const std::size_t cut = reply.find("[EMAIL_") + 4;
  std::string shown = piece(ticket, reply.substr(0, cut), false);
  EXPECT_EQ(shown.find("[EMA"), std::string::npos) << shown;
  shown += piece(ticket, reply.substr(cut), false);
  shown += piece(ticket, std::nullopt, true);
  EXPECT_NE(shown.find("Hi alice@example.com, bye"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("[EMAIL_1]"), std::string::npos) << shown;
  EXPECT_EQ(extension_requests(), 1u);

  // The session has ended: a further piece goes back as it came.
  EXPECT_EQ(piece(ticket, "[EMAIL_1]", false), "[EMAIL_1]");
  EXPECT_EQ(extension_requests(), 1u);
}

// Claude chat frames whose prompt sits in a nested message of that one text: with 32 to 126
// bytes the nested message is printable from its first byte on. The call goes out with the
// address replaced and every length right, and the reply's short texts come back restored in
// frames that parse.
TEST_F(WebChatTest, AClaudeChatOfShortNestedTextsGoesOutAndComesBackWellFormed) {
  using kelp_adapters::test_support::frame;
  using kelp_adapters::test_support::len_field;
  namespace claude_web = kelp_adapters::claude_web;
  start();
  const std::string id = "0b5c7a1e-8f3d-4c2a-9e6b-1d2f3a4b5c6d";
  auto chat = [&](std::string_view text) { return frame(0, len_field(1, id) + len_field(2, len_field(1, text))); };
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
  std::string ticket;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    const bj::object d = answer("request", web_request("claude.ai", "POST", "/api/x/PerformAction", chat(c.prompt)));
    ASSERT_EQ(d.at("action"), "rewrite") << bj::serialize(d);
    EXPECT_EQ(unb64(d.at("body")), chat(c.sent));
    static constexpr std::uint64_t kPrompt[] = {2, 1};
    EXPECT_EQ(claude_web::field_text(claude_web::protobuf_payload(unb64(d.at("body"))), kPrompt), c.sent);
    ticket = std::string(d.at("ticket").as_string());
  }

  // Texts of 40 bytes; the second ends inside a placeholder that the third completes.
  const std::string texts[] = {"I wrote to [EMAIL_1] as asked, and I....", "also copied [EMAIL_2], and then, [EMAIL_",
                               "1] once more, as you asked me to do it.."};
  std::string reply;
  for (const std::string& t : texts) reply += chat(t);
  reply += frame(claude_web::kEndOfStream, "{}");
  std::string shown;
  for (std::size_t at = 0; at < reply.size(); at += 50) {
    shown += piece(ticket, reply.substr(at, 50), false, R"(,"content_type":"application/connect+proto","status":200)");
  }
  shown += piece(ticket, std::nullopt, true, R"(,"content_type":"application/connect+proto","status":200)");
  EXPECT_EQ(shown, chat("I wrote to anna.keller@example.org as asked, and I....") +
                       chat("also copied lena.koch@beispiel.de, and then, ") +
                       chat("anna.keller@example.org once more, as you asked me to do it..") +
                       frame(claude_web::kEndOfStream, "{}"));
}

TEST_F(WebChatTest, PiecesOfUnknownTicketsComeBackAsTheyWere) {
  start();
  const std::string bytes("\x00\xff[EMAIL_1]\x80", 13);
  const HttpResponse r = post("response", R"({"ticket":"0123","chunk":")" + b64(bytes) + R"(","done":true})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r), R"({"chunk":")" + b64(bytes) + R"("})");
  EXPECT_EQ(body_of(post("response", R"({"ticket":"0123"})")), R"({"chunk":""})");
}

TEST_F(WebChatTest, AChunkThatIsNotCanonicalBase64IsRefusedAndTheSessionKept) {
  start();
  const std::string ticket(send_text("mail alice@example.com").at("ticket").as_string());
  const std::string reply = kelp_web::testing::chatgpt_reply_saying("Hi [EMAIL_1]");
  for (const char* chunk : {"YWJjZA", "YWJjZA=", "YW Jj", "YWJjZB=="}) {
    SCOPED_TRACE(chunk);
    const HttpResponse r = post("response", R"({"ticket":")" + ticket + R"(","chunk":")" + chunk + R"("})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_of(r), R"({"error":"chunk is not base64"})");
  }
  EXPECT_NE(piece(ticket, reply, true).find(kEmail), std::string::npos);
}

TEST_F(WebChatTest, TheLastPieceWithoutBytesGivesWhatWasHeldBack) {
  start();
  const std::string ticket(send_text("mail alice@example.com").at("ticket").as_string());
  // A reply cut off inside its last event: the held text is all the last piece can give.
  const std::string reply = kelp_web::testing::chatgpt_reply_saying("Hi [EMAIL_1]");
  const std::string head = reply.substr(0, reply.find("[EMAIL_1]") + 3);
  const std::string first = piece(ticket, head, false);
  EXPECT_EQ(first.find("Hi [EM"), std::string::npos) << first;
  const std::string rest = piece(ticket, std::nullopt, true);
  EXPECT_NE(rest.find("\"v\": \"Hi [EM"), std::string::npos) << rest;
  // Nothing held: an empty answer.
  const std::string other(send_text("mail alice@example.com").at("ticket").as_string());
  EXPECT_EQ(piece(other, std::nullopt, true), "");
}

TEST_F(WebChatTest, The513thSessionDropsTheOldestAsNeverFinished) {
  kelp_config::Settings s = settings();
  s.interception.capture = true;
  start(s);
  std::vector<std::string> tickets;
  for (int i = 0; i < 513; ++i) {
    const bj::object d = send_text("mail alice@example.com");
    ASSERT_TRUE(d.contains("ticket"));
    tickets.emplace_back(d.at("ticket").as_string());
    if (i == 511) {
      EXPECT_TRUE(written().empty());  // the 512th is kept with the rest
      EXPECT_EQ(extension_requests(), 0u);
    }
  }
  const std::vector<web_testing::Written> w = written();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].object.at("ended"), "never_finished");
  EXPECT_EQ(w[0].object.at("decision").at("restores_reply"), true);
  EXPECT_EQ(w[0].status, 0);
  EXPECT_EQ(extension_requests(), 1u);  // the dropped one, which had a value redacted

  const std::string reply = kelp_web::testing::chatgpt_reply_saying("Hi [EMAIL_1]");
  EXPECT_EQ(piece(tickets[0], reply, true), reply);
  EXPECT_NE(piece(tickets[1], reply, true).find(kEmail), std::string::npos);
}

TEST_F(WebChatTest, MalformedRequestsGetTheFrameworksAnswers) {
  start();
  struct Case {
    const char* what;
    std::string route, body;
    int status;
  } cases[] = {
      {"no site", "request", R"({"method":"POST","path":"/"})", 422},
      {"no method", "request", R"({"site":"chatgpt.com","path":"/"})", 422},
      {"no path", "request", R"({"site":"chatgpt.com","method":"POST"})", 422},
      {"kelp_files negative", "request", R"({"site":"chatgpt.com","method":"POST","path":"/","kelp_files":-1})", 422},
      {"body repeated", "request", R"({"site":"a","method":"GET","path":"/","body":"","body":""})", 422},
      {"an array", "request", "[1]", 422},
      {"not JSON", "request", "{", 400},
      {"no ticket", "response", R"({"chunk":""})", 422},
      {"done not a bool", "response", R"({"ticket":"t","done":"yes"})", 422},
      {"status too big", "response", R"({"ticket":"t","status":70000})", 422},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpResponse r = post(c.route, c.body);
    EXPECT_EQ(r.status, c.status) << body_of(r);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  // Without kelp_files, as with 0; the extension is marked seen by a request.
  EXPECT_FALSE(core_->stats.snapshot().channels.extension.last_seen_ms);
  EXPECT_EQ(answer("request", R"({"site":"chatgpt.com","method":"GET","path":"/backend-api/me"})"),
            (bj::object{{"action", "pass"}, {"redacted", 0}}));
  EXPECT_TRUE(core_->stats.snapshot().channels.extension.last_seen_ms);
}

TEST_F(WebChatTest, CapturesOfExchanges) {
  kelp_config::Settings s = settings();
  s.interception.capture = true;
  start(s);

  // Settled at once, passed: no reply members, no upstream_request.
  answer("request", web_request("chatgpt.com", "GET", "/backend-api/me", ""));
  // Rewritten and restored.
  const std::string ticket(send_text("mail alice@example.com").at("ticket").as_string());
  piece(ticket, kelp_web::testing::chatgpt_reply_saying("Hi [EMAIL_1]"), true);
  // A chat list whose reply holds nothing to restore, cut off.
  const bj::object list = answer("request", web_request("claude.ai", "GET", "/api/organizations/o1/chat_conversations", ""));
  ASSERT_TRUE(list.contains("ticket")) << bj::serialize(list);
  piece(list.at("ticket").as_string(), "[]", true, R"(,"error":"tab closed")");

  const std::vector<web_testing::Written> w = written();
  ASSERT_EQ(w.size(), 3u);
  auto keys = [](const bj::object& o) {
    std::vector<std::string> k;
    for (const auto& m : o) k.emplace_back(m.key());
    return k;
  };
  EXPECT_EQ(keys(w[0].object), (std::vector<std::string>{"source", "host", "method", "path", "decision", "request"}));
  EXPECT_EQ(w[0].object.at("source"), "browser extension");
  EXPECT_EQ(bj::serialize(w[0].object.at("decision")),
            R"({"action":"pass","redacted":0,"message":null,"restores_reply":false})");
  EXPECT_EQ(w[0].host, "chatgpt.com");
  EXPECT_EQ(w[0].method, "GET");
  EXPECT_EQ(w[0].path, "/backend-api/me");

  EXPECT_EQ(keys(w[1].object),
            (std::vector<std::string>{"source", "host", "method", "path", "decision", "request", "upstream_request",
                                      "status", "content_type", "route", "restored_values", "unknown_events", "ended",
                                      "upstream_response", "response"}));
  EXPECT_EQ(w[1].status, 200);
  EXPECT_EQ(w[1].object.at("route"), "web_chatgpt_send");
  EXPECT_EQ(w[1].object.at("ended"), "done");
  EXPECT_EQ(w[1].object.at("restored_values"), 1);
  EXPECT_NE(w[1].object.at("request").at("text").as_string().find(kEmail), bj::string::npos);
  EXPECT_EQ(w[1].object.at("upstream_request").at("text").as_string().find(kEmail), bj::string::npos);
  EXPECT_NE(w[1].object.at("response").at("text").as_string().find(kEmail), bj::string::npos);

  EXPECT_FALSE(w[2].object.contains("response")) << bj::serialize(w[2].object);
  EXPECT_EQ(w[2].object.at("upstream_response"), (bj::object{{"text", "[]"}}));
  EXPECT_EQ(w[2].object.at("ended"), "tab closed");
  EXPECT_EQ(w[2].object.at("status"), nullptr);
}

TEST_F(WebChatTest, CaptureOffWritesNothing) {
  start();
  answer("request", web_request("chatgpt.com", "GET", "/backend-api/me", ""));
  const std::string ticket(send_text("mail alice@example.com").at("ticket").as_string());
  piece(ticket, kelp_web::testing::chatgpt_reply_saying("Hi [EMAIL_1]"), true);
  EXPECT_TRUE(written().empty());
}

}  // namespace
}  // namespace kelp_proxy::web
