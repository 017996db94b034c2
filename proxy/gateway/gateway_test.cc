// The gateway end to end: a client on loopback, the server, the request road and a fake provider.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <cstdio>
#include <future>
#include <thread>

#include "docs/install.h"
#include "docs/pdf_testing.h"
#include "engine/json_tape.h"
#include "platform/memory_reuse.h"
#include "testing/eventually.h"
#include "testing/scoped_env.h"
#include "proxy/core/docs_service.h"
#include "proxy/gateway/gateway_test_support.h"
#include "proxy/gateway/h2_client.h"
#include "proxy/gateway/handler.h"
#include "proxy/gateway/raw_client.h"
#include "testing/capture_log.h"

namespace kelp_proxy {
namespace {

using namespace std::chrono_literals;
using namespace test_support;
using kelp_testing::CaptureLog;

const Reassembled kRestored{text_for(kValue), args_for(kValue)};

struct Round {
  Api api;
  bool streamed;
};

std::string name(const Round& r) {
  return std::string(name_of(r.api)) + (r.streamed ? " streamed" : " whole");
}

const Round kRounds[] = {{Api::messages, false}, {Api::messages, true}, {Api::chat, false},
                         {Api::chat, true},      {Api::responses, false}, {Api::responses, true}};

TEST(Gateway, EachApiWholeAndStreamedTheProviderSeesPlaceholdersTheClientItsValues) {
  Gateway g;
  for (const Round& r : kRounds) {
    SCOPED_TRACE(name(r));
    kelp_net::Fetched got = g.post(path_of(r.api), request_body(r.api, r.streamed),
                                   {{"content-type", "application/json"}, {"authorization", "Bearer sk-test"}});
    ASSERT_FALSE(got.error) << got.error->message;
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(reassemble(r.api, got.body, r.streamed), kRestored) << got.body;
    if (r.streamed) {
      EXPECT_EQ(kelp_net::find_header(got.headers, "content-type"), "text/event-stream");
      EXPECT_FALSE(kelp_net::find_header(got.headers, "content-length"));
    }
  }
  const std::vector<SeenRequest> seen = g.fake.seen();
  ASSERT_EQ(seen.size(), std::size(kRounds));
  for (const SeenRequest& q : seen) {
    EXPECT_EQ(q.body.find(kValue), std::string::npos) << q.body;
    EXPECT_NE(q.body.find("[EMAIL_1]"), std::string::npos) << q.body;
    EXPECT_EQ(q.header("authorization"), "Bearer sk-test");
  }
  const std::vector<ActivityRecord> rows = g.rows(std::size(kRounds));
  ASSERT_EQ(rows.size(), std::size(kRounds));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ActivityRecord& row = rows[rows.size() - 1 - i];
    SCOPED_TRACE(name(kRounds[i]));
    EXPECT_EQ(row.route, name_of(kRounds[i].api));
    EXPECT_EQ(row.outcome, Outcome::sent);
    EXPECT_EQ(row.error, std::nullopt);
    EXPECT_EQ(row.redacted, (KindCounts{{"EMAIL", 1}}));
    EXPECT_GE(row.restored, 2u);
    EXPECT_EQ(row.unknown_placeholders, 0u);
    EXPECT_EQ(row.upstream_status, 200);
    EXPECT_EQ(row.channel, Channel::api);
  }
}

TEST(Gateway, AnswersOfJsonAndEventStreamTypesInCapitalsAreRestoredToo) {
  Gateway g([](const SeenRequest& q) {
    const Api api = api_of(q.target);
    const std::string p = placeholder_in(q.body);
    if (q.body.find("\"stream\":true") != std::string::npos)
      return chunked("Text/Event-Stream; charset=utf-8", streamed_answer(api, p));
    return Reply::full(200, whole_answer(api, p), {{"Content-Type", "Application/JSON"}});
  });
  for (bool streamed : {false, true}) {
    kelp_net::Fetched got = g.post(path_of(Api::chat), request_body(Api::chat, streamed));
    EXPECT_EQ(reassemble(Api::chat, got.body, streamed), kRestored) << got.body;
  }
}

// A whole answer goes back written over the provider's own text: only the restored strings change,
// so a tool's input holding "1E2" or an integer past 64 bits reaches the local tool as the model wrote it.
// Small answers and large ones (read on another thread) alike, with the placeholder's bracket
// written plainly or escaped.
TEST(Gateway, AWholeAnswerReachesTheClientAsSentButForTheRestoredStrings) {
  const std::string tail =
      R"(,"type":"tool_use","id":"toolu_1","name":"set","input":{"n":1E2,"id":123456789012345678901234567890}}]})";
  struct Case {
    std::size_t pad;
    bool escaped;
  };
  for (const Case c : {Case{0, false}, Case{0, true}, Case{100'000, false}, Case{100'000, true}}) {
    SCOPED_TRACE(std::to_string(c.pad) + (c.escaped ? " escaped" : ""));
    const std::string pad = R"(,"pad":")" + std::string(c.pad, 'x') + R"(\n1E2")";
    Gateway g([&](const SeenRequest& q) {
      std::string p = placeholder_in(q.body);
      if (c.escaped) p = "\\u005b" + p.substr(1);
      return Reply::full(200, R"({"id":"msg_1")" + pad + R"(,"content":[{"text":"To )" + p + R"( ok")" + tail,
                         {{"Content-Type", "application/json"}});
    });
    kelp_net::Fetched got = g.post(path_of(Api::messages), request_body(Api::messages, false));
    ASSERT_FALSE(got.error) << got.error->message;
    EXPECT_EQ(got.body, R"({"id":"msg_1")" + pad + R"(,"content":[{"text":"To )" + std::string(kValue) + R"( ok")" + tail);
  }
}

// A large answer held whole leaves the allocator's blocks as a large request does: a quiet second
// after it, they go back to the system, though the request that asked for it was small.
TEST(Gateway, ALargeWholeAnswerIsFollowedByAGiveBack) {
  const std::string answer =
      R"({"id":"c","choices":[{"message":{"content":")" + std::string(std::size_t{5} << 20, 'a') + R"("}}]})";
  Gateway g([&](const SeenRequest&) { return Reply::full(200, answer, {{"Content-Type", "application/json"}}); });
  const std::uint64_t before = kelp_platform::give_backs_so_far();
  kelp_net::Fetched got = g.post(path_of(Api::chat), request_body(Api::chat, false));
  ASSERT_FALSE(got.error) << got.error->message;
  EXPECT_TRUE(got.body == answer);
  EXPECT_TRUE(kelp_testing::eventually([&] { return kelp_platform::give_backs_so_far() > before; }, 60s));
}

// The held text reaches the client, and its body still ends as broken: SDKs that saw a normal end
// would hand over the cut answer as a whole one.
TEST(Gateway, AStreamCutAfterHeldTextFlushesItThenBreaksTheBodyOff) {
  // The last delta ends in "[EMA", which could still become a placeholder: it is held back.
  Gateway g([](const SeenRequest&) {
    std::string partial = event("message_start", R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant","content":[]}})") +
                          event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
                          event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"to [EMA"}})");
    Reply r = Reply::chunked(200, {{"Content-Type", "text/event-stream"}});
    r.chunk(partial);
    r.close();
    return r;
  });
  kelp_net::Fetched got = g.post(path_of(Api::messages), request_body(Api::messages, true));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(reassemble(Api::messages, got.body, true).text, "to [EMA");
  const auto rows = g.rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].outcome, Outcome::error);
  EXPECT_EQ(rows[0].error, "upstream_cut");
}

TEST(Gateway, AStreamCutWithNothingHeldBreaksTheClientsBodyOff) {
  CaptureLog log;
  Gateway g([](const SeenRequest&) {
    Reply r = Reply::chunked(200, {{"Content-Type", "text/event-stream"}});
    r.chunk(event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hello "}})"));
    r.close();
    return r;
  });
  kelp_net::Fetched got = g.post(path_of(Api::messages), request_body(Api::messages, true));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(reassemble(Api::messages, got.body, true).text, "hello ");
  const auto rows = g.rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].error, "upstream_cut");
  EXPECT_EQ(log.count("upstream stream failed"), 1u);
}

// Long enough that no busy machine takes as long to notice a client gone; the provider's wait
// ends with the test.
constexpr auto kProviderThinks = 60s;

TEST(Gateway, AClientThatLeavesMidStreamLeavesOneClientClosedRow) {
  Gateway g([](const SeenRequest& q) {
    Reply r = Reply::chunked(200, {{"Content-Type", "text/event-stream"}});
    const std::string all = streamed_answer(Api::chat, placeholder_in(q.body));
    r.chunk(all.substr(0, all.find("\n\n") + 2));
    r.wait(kProviderThinks);  // the client goes meanwhile
    r.chunk(all.substr(all.find("\n\n") + 2));
    r.end_chunks();
    return r;
  });
  RawClient c(g.port);
  const std::string body = request_body(Api::chat, true);
  c.send("POST /openai/v1/chat/completions HTTP/1.1\r\nHost: " + g.address +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  // The head and the first event can come in one read: wait for both at once.
  const std::string seen = c.read_until("data:", 5s);
  EXPECT_NE(seen.find("200 OK"), std::string::npos);
  ASSERT_NE(seen.find("data:"), std::string::npos);
  c.close();
  const auto started = std::chrono::steady_clock::now();
  const auto rows = g.rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kProviderThinks);  // noticed before the provider spoke again
  EXPECT_EQ(rows[0].error, "client_closed");
  EXPECT_EQ(rows[0].outcome, Outcome::sent);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(g.rows().size(), 1u);
}

// A provider on a thread of its own for one streamed exchange: it sends its answer's head at
// once and its one event only when the test releases it.
class HeldProvider {
 public:
  HeldProvider() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "the provider cannot listen";
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HeldProvider() {
    release();
    ::shutdown(fd_, SHUT_RDWR);  // ends a wait for a connection that never came
    thread_.join();
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void release() {
    if (!released_) {
      released_ = true;
      go_.set_value();
    }
  }

 private:
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string in;
    char buf[4096];
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos || in.size() < end + 4 + length_of(in)) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return (void)::close(c);
      in.append(buf, static_cast<std::size_t>(n));
    }
    send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    go_.get_future().wait();
    const std::string events =
        R"(data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"hello"}}]})"
        "\n\ndata: [DONE]\n\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", events.size());
    send_all(c, size + events + "\r\n0\r\n\r\n");
    ::close(c);
  }
  static std::size_t length_of(const std::string& head) {
    const auto at = head.find("Content-Length: ");
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
  }
  static void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int fd_;
  std::uint16_t port_ = 0;
  std::promise<void> go_;
  bool released_ = false;
  std::thread thread_;
};

// A streamed answer's head reaches the client as soon as the provider's is in, however long the
// provider then takes over its first event, and the exchange is recorded once, in both modes
// that differ in what they do with the body.
TEST(Gateway, AStreamedAnswersHeadReachesTheClientBeforeItsFirstEvent) {
  for (const kelp_config::Mode mode : {kelp_config::Mode::redact, kelp_config::Mode::off}) {
    SCOPED_TRACE(mode_text(mode));
    HeldProvider upstream;
    Gateway g(provider, [&](kelp_config::Settings& s) {
      s.behavior.mode = mode;
      s.providers.openai.upstream = upstream.url();
    });
    RawClient c(g.port);
    const std::string body = request_body(Api::chat, true);
    ASSERT_TRUE(c.send("POST /openai/v1/chat/completions HTTP/1.1\r\nHost: " + g.address +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body));
    // The limit only bounds how long a failure takes.
    const std::string head = c.read_until("\r\n\r\n", 20s);
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_EQ(head.find("data:"), std::string::npos) << head;
    upstream.release();
    const std::string rest = c.read_until("0\r\n\r\n", 20s);
    EXPECT_NE(rest.find("hello"), std::string::npos) << rest;
    EXPECT_NE(rest.find("[DONE]"), std::string::npos) << rest;
    EXPECT_EQ(g.rows(1).size(), 1u);
  }
}

TEST(Gateway, ThePathReachesTheProviderAsTheClientWroteIt) {
  Gateway g([](const SeenRequest&) { return Reply::full(200, R"({"ok":true})", {{"Content-Type", "application/json"}}); });
  kelp_net::Fetched got = g.send("GET", "/openai/v1/files/a%2Fb%3Fc%20d/content?x=%3F&y=a%20b&z");
  EXPECT_EQ(got.status, 200);
  got = g.send("GET", "/openai/v1/models?");
  EXPECT_EQ(got.status, 200);
  const auto seen = g.fake.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/v1/files/a%2Fb%3Fc%20d/content?x=%3F&y=a%20b&z");
  EXPECT_EQ(seen[1].target, "/v1/models?");
}

TEST(Gateway, TheAdapterIsChosenOnTheSamePathAndDotSegmentsAreRefused) {
  Gateway g([](const SeenRequest& q) { return provider(q); });
  // An encoded slash is not the Chat Completions path: the generic adapter takes it, and the
  // provider gets exactly that path.
  kelp_net::Fetched got = g.post("/openai/v1/chat%2Fcompletions", request_body(Api::chat, false));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(g.rows(1).at(0).route, "generic");
  ASSERT_EQ(g.fake.seen().size(), 1u);
  EXPECT_EQ(g.fake.seen()[0].target, "/v1/chat%2Fcompletions");
  EXPECT_EQ(g.fake.seen()[0].body.find(kValue), std::string::npos);

  for (std::string_view path : {"/openai/v1/x/%2e%2e/chat/completions", "/anthropic/v1/./messages"}) {
    RawClient c(g.port);
    const std::string body = request_body(Api::chat, false);
    c.send("POST " + std::string(path) + " HTTP/1.1\r\nHost: " + g.address +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::string answer = c.read_until(R"(}})", 5s);
    EXPECT_NE(answer.find("HTTP/1.1 400"), std::string::npos) << path;
    EXPECT_NE(answer.find("Kelp does not forward request paths"), std::string::npos) << answer;
  }
  EXPECT_EQ(g.fake.seen().size(), 1u);
  // Refused like any other request: each leaves its row.
  std::map<std::string, int> errors;
  for (const ActivityRecord& r : g.rows(3)) {
    ++errors[r.error.value_or("")];
    if (r.error) {
      EXPECT_EQ(r.outcome, Outcome::blocked);
    }
  }
  EXPECT_EQ(errors["invalid_path"], 2);
  EXPECT_EQ(errors[""], 1);
}

TEST(Gateway, ARequestThatNeverReachedTheProviderIsSentOnceMore) {
  CaptureLog log;
  std::uint16_t closed_port;
  {
    kelp_testing::TestServer gone([](const SeenRequest&) { return Reply::full(200, ""); });
    closed_port = gone.port();
  }
  Gateway g(provider, [&](kelp_config::Settings& s) {
    s.providers.anthropic.upstream = "http://127.0.0.1:" + std::to_string(closed_port);
  });
  kelp_net::Fetched got = g.post(path_of(Api::messages), request_body(Api::messages, false));
  EXPECT_EQ(got.status, 502);
  EXPECT_EQ(got.body, R"({"type":"error","error":{"type":"api_error","message":"Kelp could not reach the anthropic API."}})");
  EXPECT_EQ(log.count("upstream request failed; retrying with a new client"), 1u);
  EXPECT_EQ(log.count("warning upstream request failed error"), 1u);
  const auto rows = g.rows(1);
  EXPECT_EQ(rows.at(0).error, "upstream_unreachable");
  EXPECT_EQ(rows.at(0).outcome, Outcome::error);
}

TEST(Gateway, ARequestTheProviderReceivedIsNeverSentTwice) {
  CaptureLog log;
  Gateway g([](const SeenRequest&) { return Reply().close(); });  // takes the request, then hangs up
  kelp_net::Fetched got = g.post(path_of(Api::chat), request_body(Api::chat, false));
  EXPECT_EQ(got.status, 502);
  EXPECT_EQ(g.fake.seen().size(), 1u);
  EXPECT_EQ(log.count("retrying"), 0u);
  EXPECT_EQ(g.rows(1).at(0).error, "upstream_unreachable");
}

TEST(Gateway, ProviderErrorsPassAsTheyCameWithoutRetry) {
  Gateway g([](const SeenRequest& q) {
    const int status = q.body.find("limit") != std::string::npos ? 429 : 500;
    return Reply::full(status, R"({"error":"[EMAIL_1]"})", {{"Content-Type", "application/json"}});
  });
  kelp_net::Fetched got = g.post(path_of(Api::chat), request_body(Api::chat, false));
  EXPECT_EQ(got.status, 500);
  got = g.post(path_of(Api::chat), request_body(Api::chat, false, "limit ann@example.com"));
  EXPECT_EQ(got.status, 429);
  EXPECT_EQ(g.fake.seen().size(), 2u);
  const auto rows = g.rows(2);
  EXPECT_EQ(rows.at(0).outcome, Outcome::rate_limited);
  EXPECT_EQ(rows.at(1).upstream_status, 500);
}

// The limit is the number of MiB in proxy.max_body_mb: a body of exactly that size passes, one
// byte more is refused, whether the length is declared or the body comes in chunks.
TEST(Gateway, TheBodyLimitPassesAtItsMaximumAndRefusesOneByteOver) {
  Gateway g(provider, [](kelp_config::Settings& s) { s.proxy.max_body_mb = 1; });
  auto body_of_size = [](std::size_t n) {
    std::string b = R"({"model":"m","messages":[{"role":"user","content":"ann@example.com"}],"pad":")";
    b.append(n - b.size() - 2, 'x');
    return b + "\"}";
  };
  kelp_net::Fetched at = g.post(path_of(Api::chat), body_of_size(1 << 20));
  EXPECT_EQ(at.status, 200);
  kelp_net::Fetched over = g.post(path_of(Api::chat), body_of_size((1 << 20) + 1));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body,
            R"({"error":{"message":"The request body is larger than the proxy allows.","type":"invalid_request_error","param":null,"code":null}})");
  // Chunked: the limit counts what arrives.
  for (std::size_t n : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1}) {
    RawClient c(g.port);
    const std::string body = body_of_size(n);
    std::string req = "POST /openai/v1/chat/completions HTTP/1.1\r\nHost: " + g.address +
                      "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const std::string& piece : cut(body, 100'000)) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      req += size + piece + "\r\n";
    }
    req += "0\r\n\r\n";
    c.send(req);
    const std::string answer = c.read_until("\r\n\r\n", 90s);  // a 1 MiB scan is slow under sanitizers
    EXPECT_NE(answer.find(n == (1u << 20) ? "HTTP/1.1 200" : "HTTP/1.1 413"), std::string::npos) << n << answer;
  }
  EXPECT_EQ(g.fake.seen().size(), 2u);
  const auto rows = g.rows(4);
  EXPECT_EQ(rows.at(0).error, "too_large");
  EXPECT_EQ(rows.at(2).error, "too_large");
}

// A body of declared length is read to its last byte and no further: the first arrives in two
// pieces, the second request follows it in the same write, and both are served in turn.
TEST(Gateway, ABodyInPiecesAndTheRequestRightAfterItOnOneConnection) {
  Gateway g;
  RawClient c(g.port);
  auto head = [&](Api api, const std::string& body) {
    return "POST " + std::string(path_of(api)) + " HTTP/1.1\r\nHost: " + g.address +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  };
  const std::string first = request_body(Api::chat, false), second = request_body(Api::messages, false);
  const std::size_t half = first.size() / 2;
  ASSERT_TRUE(c.send(head(Api::chat, first) + first.substr(0, half)));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c.send(first.substr(half) + head(Api::messages, second) + second));
  const std::string answers = c.read_until("msg_01", 10s);
  std::size_t oks = 0;
  for (auto at = answers.find("HTTP/1.1 200"); at != std::string::npos; at = answers.find("HTTP/1.1 200", at + 1)) ++oks;
  EXPECT_EQ(oks, 2u) << answers;
  EXPECT_NE(answers.find(kValue), std::string::npos) << answers;
  const auto seen = g.fake.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[1].target, "/v1/messages");
  for (const SeenRequest& q : seen) {
    EXPECT_TRUE(kelp_text::json::parse(q.body)) << q.body;
    EXPECT_EQ(q.body.find(kValue), std::string::npos) << q.body;
    EXPECT_NE(q.body.find("[EMAIL_1]"), std::string::npos) << q.body;
  }
}

TEST(Gateway, WhilePausedRequestsAreRefusedBeforeTheirBodyIsRead) {
  Gateway g;
  g.core->set_running(false);
  RawClient c(g.port);
  // The body is announced and never sent: the answer must not wait for it.
  c.send("POST /anthropic/v1/messages HTTP/1.1\r\nHost: " + g.address +
         "\r\nContent-Type: application/json\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n");
  const std::string answer = c.read_until("}}", 2s);
  EXPECT_NE(answer.find("HTTP/1.1 503"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
  EXPECT_NE(answer.find(R"({"type":"error","error":{"type":"invalid_request_error","message":"Kelp is paused."}})"),
            std::string::npos);
  const auto rows = g.rows(1);
  EXPECT_EQ(rows.at(0).error, "proxy_paused");
  EXPECT_EQ(rows.at(0).outcome, Outcome::blocked);
  EXPECT_EQ(g.fake.seen().size(), 0u);
}

TEST(Gateway, TheProviderSwitchRefusesWith403) {
  Gateway g(provider, [](kelp_config::Settings& s) { s.providers.openai.enabled = false; });
  kelp_net::Fetched got = g.post(path_of(Api::chat), request_body(Api::chat, false));
  EXPECT_EQ(got.status, 403);
  EXPECT_NE(got.body.find("The openai provider is turned off in Kelp."), std::string::npos);
}

TEST(Gateway, TheGuardAndTheRoutes) {
  Gateway g;
  const std::string port = std::to_string(g.port);
  for (const std::string& host : std::vector<std::string>{"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port}) {
    kelp_net::Fetched got = g.send("GET", "/healthz", {}, {{"Host", host}});
    EXPECT_EQ(got.status, 200) << host;
    EXPECT_EQ(got.body, "ok");
  }
  for (const std::string& host : std::vector<std::string>{"evil.example:" + port, "localhost", "LOCALHOST:" + port}) {
    kelp_net::Fetched got = g.send("GET", "/healthz", {}, {{"Host", host}});
    EXPECT_EQ(got.status, 403) << host;
    EXPECT_NE(got.body.find("Unexpected Host header."), std::string::npos);
  }
  kelp_net::Fetched page = g.send("POST", "/openai/v1/chat/completions", request_body(Api::chat, false),
                                  {{"content-type", "application/json"}, {"origin", "https://evil.example"}});
  EXPECT_EQ(page.status, 403);
  EXPECT_NE(page.body.find("Browser requests are not accepted by Kelp."), std::string::npos);
  kelp_net::Fetched pre = g.send("OPTIONS", "/nowhere", {},
                                 {{"origin", "tauri://localhost"}, {"access-control-request-method", "POST"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(kelp_net::find_header(pre.headers, "access-control-allow-origin"), "tauri://localhost");
  EXPECT_EQ(g.send("GET", "/nowhere").status, 404);
  EXPECT_EQ(g.send("POST", "/healthz").status, 405);
  EXPECT_EQ(g.fake.seen().size(), 0u);
  EXPECT_EQ(g.rows().size(), 0u);  // the guard's refusals are not exchanges
}

TEST(Gateway, BodiesThatAreNotJsonAreRefused) {
  Gateway g;
  kelp_net::Fetched text = g.post(path_of(Api::chat), "hello", {{"content-type", "text/plain"}});
  EXPECT_EQ(text.status, 415);
  kelp_net::Fetched broken = g.post(path_of(Api::chat), R"({"messages": [)");
  EXPECT_EQ(broken.status, 400);
  EXPECT_NE(broken.body.find("The request body is not valid JSON, so it was not forwarded."), std::string::npos);
  const auto rows = g.rows(2);
  EXPECT_EQ(rows.at(0).error, "invalid_json");
  EXPECT_EQ(rows.at(1).error, "not_json");
  EXPECT_EQ(g.fake.seen().size(), 0u);
}

// The request road reads a body into its tape once: the redaction walks what the skim read. A body
// the tape leaves to the parser (an object that names a member twice) is read again and redacted
// through its document, as it always was.
TEST(Gateway, ARequestBodyIsReadOnceAndOneLeftToTheParserIsRedactedAsBefore) {
  struct Case {
    const char* name;
    std::string body;
    std::uint64_t reads;  // tape readings for the whole request
    std::string sent;
  };
  const std::string plain = request_body(Api::chat, false);
  std::string plain_sent = plain;
  plain_sent.replace(plain_sent.find(kValue), kValue.size(), "[EMAIL_1]");
  const std::string twice =
      R"({"model":"gpt-test","stream":false,"messages":[{"role":"user","content":"to ann@example.com","content":"to bob@example.org"}]})";
  const Case cases[] = {
      {"read by the tape", plain, 1, plain_sent},
      {"left to the parser", twice, 2,
       R"({"model":"gpt-test","stream":false,"messages":[{"role":"user","content":"to [EMAIL_1]"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway g;
    const std::uint64_t before = kelp_engine::JsonTape::reads();
    kelp_net::Fetched got = g.post(path_of(Api::chat), c.body);
    ASSERT_FALSE(got.error) << got.error->message;
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(kelp_engine::JsonTape::reads() - before, c.reads);
    const std::vector<SeenRequest> seen = g.fake.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, c.sent);
    const auto rows = g.rows(1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].redacted, (KindCounts{{"EMAIL", 1}}));
  }
}

// Each hostile or broken client gets its refusal or is closed, and the server goes on serving.
TEST(Gateway, BadClientsAreRefusedOrClosedAndOthersAreStillServed) {
  Gateway g(provider, nullptr, quick_server());
  const std::string host = "Host: " + g.address + "\r\n";
  auto still_serving = [&] {
    kelp_net::Fetched ok = g.post(path_of(Api::messages), request_body(Api::messages, false));
    EXPECT_EQ(ok.status, 200);
  };

  {  // not HTTP at all
    RawClient c(g.port);
    c.send("GARBAGE\r\n\r\n");
    const std::string answer = c.read_to_close(3s);
    EXPECT_NE(answer.find("HTTP/1.1 400"), std::string::npos) << answer;
    EXPECT_TRUE(c.closed());
  }
  still_serving();
  {  // a head too large
    RawClient c(g.port);
    c.send("GET /healthz HTTP/1.1\r\n" + host + "X-Big: " + std::string(70'000, 'a') + "\r\n\r\n");
    EXPECT_NE(c.read_to_close(3s).find("HTTP/1.1 431"), std::string::npos);
  }
  {  // a Content-Length that promises more than comes: closed when the body's pause runs out
    // Closed by the gateway once the body's pause (500 ms) has run out, not before; the read waits
    // for the close itself, its bound only ends a gateway that never closes.
    const auto started = std::chrono::steady_clock::now();
    RawClient c(g.port);
    c.send("POST /anthropic/v1/messages HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"model\":");
    const std::string answer = c.read_to_close(60s);
    EXPECT_TRUE(c.closed());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_EQ(answer, "");
  }
  {  // a body cut mid-way
    RawClient c(g.port);
    c.send("POST /anthropic/v1/messages HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"model\":");
    c.close();
  }
  {  // 33 MiB announced over the default 32 MiB limit: refused before any of it is read
    RawClient c(g.port);
    c.send("POST /openai/v1/chat/completions HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(33u << 20) + "\r\n\r\n");
    const std::string answer = c.read_to_close(3s);
    EXPECT_NE(answer.find("HTTP/1.1 413"), std::string::npos) << answer;
  }
  {  // a slowloris head, one byte at a time: closed when the head's time (500 ms) is up, however
     // slowly a busy machine lets the bytes go; the count of bytes only ends a gateway that never
     // closes
    const auto started = std::chrono::steady_clock::now();
    RawClient c(g.port);
    const std::string head = "GET /healthz HTTP/1.1\r\n" + host + "X-Slow: ";
    bool cut_off = false;
    for (int i = 0; i < 3000 && !cut_off; ++i) {
      cut_off = !c.send(i < static_cast<int>(head.size()) ? head.substr(i, 1) : "a");
      std::this_thread::sleep_for(20ms);
      if (!cut_off) {
        c.read_until("", 1ms);
        cut_off = c.closed();
      }
    }
    EXPECT_TRUE(cut_off);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
  }
  {  // invalid JSON
    kelp_net::Fetched broken = g.post(path_of(Api::messages), "{\"model\": \"m\", ");
    EXPECT_EQ(broken.status, 400);
  }
  still_serving();
  const auto rows = g.rows(6);  // the cut body's row comes once its pause runs out
  std::map<std::string, int> errors;
  for (const ActivityRecord& r : rows) ++errors[r.error.value_or("")];
  EXPECT_EQ(errors["too_large"], 1);        // 33 MiB
  EXPECT_EQ(errors["unreadable_body"], 2);  // the lying length, the cut body
  EXPECT_EQ(errors["invalid_json"], 1);
  EXPECT_EQ(errors[""], 2);
}

TEST(GatewayHttp2, ClearTextHttp2CarriesEveryRoundLikeHttp1) {
  Gateway g;
  for (const Round& r : kRounds) {
    SCOPED_TRACE(name(r));
    H2Answer a = h2_request(g.url(path_of(r.api)), "POST", request_body(r.api, r.streamed),
                            {"content-type: application/json"});
    ASSERT_EQ(a.result, CURLE_OK) << curl_easy_strerror(a.result);
    EXPECT_EQ(a.version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(reassemble(r.api, a.body, r.streamed), kRestored) << a.body;
  }
  EXPECT_EQ(g.seen_bodies().find(kValue), std::string::npos);
  EXPECT_EQ(g.rows(std::size(kRounds)).size(), std::size(kRounds));
}

TEST(GatewayHttp2, RefusalsAndTheGuardAnswerOnHttp2) {
  Gateway g(provider, [](kelp_config::Settings& s) { s.proxy.max_body_mb = 1; });
  H2Answer health = h2_request(g.url("/healthz"), "GET", "", {});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  H2Answer host = h2_request(g.url("/healthz"), "GET", "", {"Host: evil.example"});
  EXPECT_EQ(host.status, 403);
  H2Answer big = h2_request(g.url(path_of(Api::chat)), "POST", std::string((1 << 20) + 1, ' '),
                            {"content-type: application/json"});
  EXPECT_EQ(big.status, 413);
  g.core->set_running(false);
  H2Answer paused = h2_request(g.url(path_of(Api::chat)), "POST", std::string(4 << 20, ' '),
                               {"content-type: application/json"});
  EXPECT_EQ(paused.status, 503);
}

TEST(GatewayHttp2, AClientThatResetsItsStreamLeavesOneClientClosedRow) {
  Gateway g([](const SeenRequest& q) {
    Reply r = Reply::chunked(200, {{"Content-Type", "text/event-stream"}});
    const std::string all = streamed_answer(Api::chat, placeholder_in(q.body));
    r.chunk(all.substr(0, all.find("\n\n") + 2));
    r.wait(std::chrono::milliseconds(3000));
    r.chunk(all.substr(all.find("\n\n") + 2));
    r.end_chunks();
    return r;
  });
  H2Answer a = h2_request(g.url(path_of(Api::chat)), "POST", request_body(Api::chat, true),
                          {"content-type: application/json"}, 1);
  EXPECT_EQ(a.result, CURLE_WRITE_ERROR);
  const auto rows = g.rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].error, "client_closed");
}

// PDFs attached inline are read through the document service on the blocking pool.
class GatewayDocuments : public ::testing::Test {
 protected:
  static std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
    return out;
  }

  static std::string with_documents(std::string_view first, std::string_view second) {
    auto doc = [](std::string_view data) {
      return R"({"type":"document","source":{"type":"base64","media_type":"application/pdf","data":")" + std::string(data) +
             R"("}})";
    };
    return R"({"model":"claude-test","max_tokens":10,"messages":[{"role":"user","content":[)" + doc(first) + "," +
           doc(second) + R"(,{"type":"text","text":"Summarise"}]}]})";
  }

  std::unique_ptr<Gateway> gateway(Gateway::Adjust adjust) {
    return std::make_unique<Gateway>(provider, std::move(adjust), patient_server(), 2, [&](CoreOptions& o, Runtime& rt) {
      o.docs = docs::DocsService::open(dir_.path(), rt.blocking());
    });
  }

  kelp_testing::ScopedEnv engine_{kelp_docs::install::kPathVariable, kelp_docs::testing::real_path()};
  kelp_testing::TempDir dir_;
  const std::string good_ = base64(kelp_docs::testing::pdf("text.pdf"));
  const std::string broken_ = base64("%PDF-1.7 this is not a PDF at all");
};

TEST_F(GatewayDocuments, ReadableDocumentsAreSentAsRedactedTextUnderWarn) {
  auto g = gateway(nullptr);
  kelp_net::Fetched got = g->post(path_of(Api::messages), with_documents(broken_, good_));
  EXPECT_EQ(got.status, 200);
  ASSERT_EQ(g->fake.seen().size(), 1u);
  const std::string sent = g->fake.seen()[0].body;
  EXPECT_EQ(sent.find("alice@example.com"), std::string::npos);
  EXPECT_NE(sent.find("Quarterly Report"), std::string::npos);
  EXPECT_NE(sent.find("[EMAIL_1]"), std::string::npos);
  EXPECT_NE(sent.find(broken_), std::string::npos);  // the unreadable one stays as it came
  const auto row = g->rows(1).at(0);
  EXPECT_EQ(row.documents, 1u);
  EXPECT_GE(row.document_pages, 1u);
  EXPECT_EQ(row.outcome, Outcome::warned);
  EXPECT_EQ(row.error, "document_unreadable");
}

TEST_F(GatewayDocuments, AnUnreadableDocumentUnderBlockIsRefusedWithItsReason) {
  auto g = gateway([](kelp_config::Settings& s) { s.behavior.unsupported_content = kelp_config::Unsupported::block; });
  kelp_net::Fetched got = g->post(path_of(Api::messages), with_documents(broken_, good_));
  EXPECT_EQ(got.status, 422);
  EXPECT_NE(got.body.find(R"("message":"An attached PDF could not be read for redaction: )"), std::string::npos)
      << got.body;
  EXPECT_NE(got.body.find(". The request was not sent."), std::string::npos);
  EXPECT_EQ(g->fake.seen().size(), 0u);
  EXPECT_EQ(g->rows(1).at(0).error, "blocked_unsupported");
}

// A PDF of two pages whose second the engine cannot load (its page tree loops back to the
// catalog); the first holds a value.
std::string pdf_with_an_unloadable_page() {
  const std::string content = "BT /F1 12 Tf 72 720 Td (Hello ann@example.com) Tj ET";
  const std::string page = "/Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >>";
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 6 0 R] /Count 2 >>",
      "<< /Type /Page " + page + " >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< " + page + " /Kids [1 0 R] /Type /Pages /Count 1 >>",
  };
  std::string out = "%PDF-1.7\n";
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < std::size(objects); ++i) {
    at.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(at.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t a : at) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", a);
    out += line;
  }
  return out + "trailer\n<< /Size " + std::to_string(at.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
}

// Pages the engine could not load were never checked: the document is handled as one that could
// not be read (warned and left as it came, or refused), never sent as if its text were redacted.
TEST_F(GatewayDocuments, ADocumentWithUnloadablePagesIsHandledAsUnreadable) {
  const std::string partial = base64(pdf_with_an_unloadable_page());
  {
    auto g = gateway([](kelp_config::Settings& s) { s.behavior.unsupported_content = kelp_config::Unsupported::block; });
    kelp_net::Fetched got = g->post(path_of(Api::messages), with_documents(good_, partial));
    EXPECT_EQ(got.status, 422);
    EXPECT_NE(got.body.find("1 of its 2 pages could not be loaded"), std::string::npos) << got.body;
    EXPECT_EQ(g->fake.seen().size(), 0u);
    EXPECT_EQ(g->rows(1).at(0).error, "blocked_unsupported");
  }
  auto g = gateway(nullptr);
  kelp_net::Fetched got = g->post(path_of(Api::messages), with_documents(good_, partial));
  EXPECT_EQ(got.status, 200);
  ASSERT_EQ(g->fake.seen().size(), 1u);
  EXPECT_NE(g->fake.seen()[0].body.find(partial), std::string::npos);  // left as it came, not read as whole
  const auto row = g->rows(1).at(0);
  EXPECT_EQ(row.documents, 1u);
  EXPECT_EQ(row.outcome, Outcome::warned);
  EXPECT_EQ(row.error, "document_unreadable");
}

TEST_F(GatewayDocuments, WithThePdfTypeTurnedOffEveryDocumentFails) {
  auto g = gateway([](kelp_config::Settings& s) {
    s.documents.types["pdf"] = false;
    s.behavior.unsupported_content = kelp_config::Unsupported::block;
  });
  kelp_net::Fetched got = g->post(path_of(Api::messages), with_documents(good_, good_));
  EXPECT_EQ(got.status, 422);
  const std::string disabled = kelp_docs::DocError::type_disabled("PDF").message();
  EXPECT_NE(got.body.find(disabled), std::string::npos) << got.body << " / " << disabled;
}

TEST(GatewayPolicy, UninspectableContentFollowsTheSetting) {
  {
    Gateway g(provider, [](kelp_config::Settings& s) { s.behavior.unsupported_content = kelp_config::Unsupported::block; });
    kelp_net::Fetched got = g.post("/openai/v1/embeddings", R"({"model":"e","input":"ann@example.com"})");
    EXPECT_EQ(got.status, 422);
    EXPECT_NE(got.body.find("Kelp doesn't support this API route."), std::string::npos);
    const std::string image =
        R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]}]})";
    got = g.post(path_of(Api::chat), image);
    EXPECT_EQ(got.status, 422);
    EXPECT_NE(got.body.find("The request contains images, files or audio, which Kelp can't inspect."), std::string::npos);
  }
  {
    Gateway g;  // warn
    kelp_net::Fetched got = g.post("/openai/v1/embeddings", R"({"model":"e","input":"ann@example.com"})");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(g.fake.seen().at(0).body.find(kValue), std::string::npos);
    EXPECT_EQ(g.rows(1).at(0).outcome, Outcome::warned);
  }
}

TEST(GatewayModes, AuditForwardsAsSentAndNeverRestoresOffPassesAnything) {
  {
    Gateway g(provider, [](kelp_config::Settings& s) { s.behavior.mode = kelp_config::Mode::audit; });
    kelp_net::Fetched got = g.post(path_of(Api::chat), request_body(Api::chat, false));
    EXPECT_EQ(got.status, 200);
    EXPECT_NE(g.fake.seen().at(0).body.find(kValue), std::string::npos);  // audit sends the real request
    EXPECT_EQ(got.body.find(kValue), std::string::npos);  // and restores nothing
    const auto row = g.rows(1).at(0);
    EXPECT_EQ(row.outcome, Outcome::audited);
    EXPECT_EQ(row.redacted, (KindCounts{{"EMAIL", 1}}));
  }
  {
    Gateway g([](const SeenRequest& q) { return Reply::full(200, "echo " + q.body, {{"Content-Type", "text/plain"}}); },
              [](kelp_config::Settings& s) { s.behavior.mode = kelp_config::Mode::off; });
    kelp_net::Fetched got = g.post(path_of(Api::chat), "not json at all", {{"content-type", "text/plain"}});
    EXPECT_EQ(got.body, "echo not json at all");
    const auto row = g.rows(1).at(0);
    EXPECT_EQ(row.outcome, Outcome::passed);
    EXPECT_EQ(row.model, std::nullopt);
  }
}

TEST(GatewayScope, AResponsesAnswerIdIsBoundToItsScope) {
  Gateway g(provider, [](kelp_config::Settings& s) { s.vault.scope = kelp_config::Scope::conversation; });
  kelp_net::Fetched got = g.post(path_of(Api::responses), request_body(Api::responses, false),
                                 {{"content-type", "application/json"}, {"thread-id", "t-1"}});
  EXPECT_EQ(got.status, 200);
  auto bound = g.core->vault->bound_scope("resp_1");
  ASSERT_TRUE(bound && *bound);
  EXPECT_EQ(**bound, g.core->vault->conversation_scope("t-1"));
}

}  // namespace
}  // namespace kelp_proxy
