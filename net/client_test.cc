#include "net/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "net/test_support.h"
#include "net/text.h"
#include "testing/connect_router.h"
#include "testing/free_port.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace kelp_net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kelp_testing::Reply;
using kelp_testing::SeenRequest;
using kelp_testing::TestServer;

Client make_client(ClientBuilder b = ClientBuilder()) {
  auto c = b.build();
  EXPECT_TRUE(c.has_value());
  return *c;
}

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

TEST(HttpClient, SendsTheRequestAsGivenAndReadsTheAnswer) {
  TestServer server([](const SeenRequest& q) { return Reply::full(200, "echo:" + q.body, {{"X-Answer", "yes"}}); });
  Client client = make_client(ClientBuilder().no_proxy());
  Request q;
  q.method = "POST";
  q.url = server.url("/v1/messages?beta=true");
  q.headers = {{"x-api-key", "sk-test"}, {"Content-Length", "999"}, {"anthropic-version", "2023-06-01"}};
  q.body = R"({"model":"m"})";
  Fetched got = run(fetch(client, q));
  ASSERT_FALSE(got.error) << got.error->message;
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"(echo:{"model":"m"})");
  EXPECT_EQ(find_header(got.headers, "x-answer"), "yes");
  EXPECT_EQ(got.url, q.url);
  ASSERT_EQ(server.seen().size(), 1u);
  SeenRequest seen = server.seen()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/messages?beta=true");
  EXPECT_EQ(seen.header("x-api-key"), "sk-test");
  EXPECT_EQ(seen.header("content-length"), "13");  // the client's own framing, not the caller's
  EXPECT_FALSE(seen.has_header("expect"));
  EXPECT_FALSE(seen.has_header("content-type"));  // no form type slipped in
}

TEST(HttpClient, MethodsOtherThanGetAndPost) {
  TestServer server([](const SeenRequest& q) { return Reply::full(200, q.method + " " + q.body); });
  Client client = make_client(ClientBuilder().no_proxy());
  for (const char* method : {"PUT", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    Request q;
    q.method = method;
    q.url = server.url("/x");
    q.body = "b";
    EXPECT_EQ(run(fetch(client, q)).body, std::string(method) + " b");
  }
  Request head;
  head.method = "HEAD";
  head.url = server.url("/x");
  Fetched got = run(fetch(client, head));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "");
}

// Exchanges one after another on one client go out on the same libcurl handle, kept as the
// last one left it: each sends exactly its own method, target, headers and body, nothing of
// the one before (a body, a method name, a HEAD, a credential, a content type).
TEST(HttpClient, EachRequestSendsOnlyItsOwnPartsOnAReusedHandle) {
  // No body after a HEAD: the connection goes on to the next request.
  TestServer server([](const SeenRequest& q) { return Reply::full(200, q.method == "HEAD" ? "" : "ok"); });
  Client client = make_client(ClientBuilder().no_proxy());
  struct Case {
    std::string method, path;
    Headers headers;
    std::string body;
    std::optional<std::string> length;  // the Content-Length that goes out, none when absent
  };
  const Case cases[] = {
      {"POST", "/a", {{"authorization", "Bearer one"}, {"content-type", "application/json"}, {"x-one", "1"}},
       R"({"n":1})", "7"},
      {"GET", "/b?q=2", {{"x-two", "2"}}, "", std::nullopt},
      {"PUT", "/c", {{"x-api-key", "three"}}, "third body", "10"},
      {"HEAD", "/d", {}, "", std::nullopt},
      {"POST", "/e", {{"x-five", "5"}}, "", "0"},
      {"DELETE", "/f", {{"cookie", "six=6"}}, "", "0"},
      {"GET", "/g", {}, "", std::nullopt},
      {"PATCH", "/h", {{"content-type", "text/plain"}}, "eighth", "6"},
      {"POST", "/i", {}, "ninth", "5"},
  };
  // Headers libcurl adds to every request by itself.
  auto own = [](const kelp_testing::Fields& seen) {
    Headers out;
    for (const auto& [name, value] : seen) {
      const std::string lower = ascii_lower(name);
      if (lower == "host" || lower == "accept" || lower == "accept-encoding" || lower == "content-length") continue;
      out.push_back({lower, value});
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    server.forget_seen();
    Request q;
    q.method = c.method;
    q.url = server.url(c.path);
    q.headers = c.headers;
    q.body = c.body;
    Fetched got = run(fetch(client, q));
    ASSERT_FALSE(got.error) << got.error->message;
    EXPECT_EQ(got.status, 200);
    ASSERT_EQ(server.seen().size(), 1u);
    const SeenRequest seen = server.seen()[0];
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, c.path);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.has_header("content-length") ? std::optional(seen.header("content-length")) : std::nullopt,
              c.length);
    EXPECT_EQ(own(seen.headers), c.headers);
  }
  EXPECT_EQ(server.connections(), 1);
}

// A body is shared by the copies of its request: a caller keeps the request to send it again
// after a copy went. Bodies larger than the upload buffer arrive whole and in order; a POST
// that was never given a body goes out with Content-Length 0.
TEST(HttpClient, ABodySurvivesACopySentBeforeItAndAnEmptyBodyIsSentAsEmpty) {
  TestServer server([](const SeenRequest& q) {
    return Reply::full(200, q.body + "|" + q.header("content-length"));
  });
  Client client = make_client(ClientBuilder().no_proxy());
  std::string body;
  for (int i = 0; body.size() < (std::size_t{5} << 20); ++i) body += std::to_string(i) + ",";
  Request q;
  q.method = "POST";
  q.url = server.url("/x");
  q.body = body;
  const std::string expected = body + "|" + std::to_string(body.size());
  EXPECT_TRUE(run(fetch(client, q)).body == expected);  // no 5 MiB dump on failure
  EXPECT_TRUE(run(fetch(client, std::move(q))).body == expected);
  Request empty;
  empty.method = "POST";
  empty.url = server.url("/x");
  Fetched got = run(fetch(client, empty));
  ASSERT_FALSE(got.error) << got.error->message;
  EXPECT_EQ(got.body, "|0");
}

TEST(HttpClient, DecodesEveryContentCoding) {
  std::string body;
  for (int i = 0; i < 2000; ++i) body += "line " + std::to_string(i) + " of a long and repetitive answer\n";
  for (const char* coding : {"gzip", "deflate", "br", "zstd"}) {
    SCOPED_TRACE(coding);
    std::string wire = kelp_testing::encode(body, coding);
    ASSERT_LT(wire.size(), body.size() / 4);
    TestServer server([&](const SeenRequest&) { return Reply::full(200, wire, {{"Content-Encoding", coding}}); });
    Client client = make_client(ClientBuilder().no_proxy());
    Fetched got = run(fetch(client, get(server.url("/"))));
    ASSERT_FALSE(got.error) << got.error->message;
    EXPECT_EQ(got.body, body);
    // The headers describe what the caller reads: the plain body.
    EXPECT_FALSE(find_header(got.headers, "content-encoding"));
    EXPECT_FALSE(find_header(got.headers, "content-length"));
    EXPECT_NE(server.seen()[0].header("accept-encoding").find("zstd"), std::string::npos);
  }
}

TEST(HttpClient, ReusesItsConnection) {
  TestServer server([](const SeenRequest&) { return Reply::full(200, "ok"); });
  Client client = make_client(ClientBuilder().no_proxy());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(fetch(client, get(server.url("/")))).body, "ok");
  EXPECT_EQ(server.connections(), 1);
  Client copy = client;  // copies share the pool
  EXPECT_EQ(run(fetch(copy, get(server.url("/")))).body, "ok");
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, AnErrorStatusIsAnAnswerNotAFailure) {
  TestServer server([](const SeenRequest&) { return Reply::full(500, R"({"error":"boom"})"); });
  Client client = make_client(ClientBuilder().no_proxy());
  Fetched got = run(fetch(client, get(server.url("/"))));
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.body, R"({"error":"boom"})");
}

// The read time-out bounds each wait for more of the answer, never the whole exchange.
TEST(HttpClient, ReadTimeoutCutsAPauseButNeverATrickle) {
  struct Case {
    const char* name;
    std::function<Reply()> reply;
    bool at_send;  // the failure comes before the headers
    bool times_out;
  };
  // Pieces ten times closer together than the limit and pauses three times longer than it, so a
  // busy machine's scheduling does not decide the outcome.
  const Case cases[] = {
      {"trickle well past the limit in total", [] {
         Reply r = Reply::chunked(200);
         for (int i = 0; i < 16; ++i) r.chunk("piece ").wait(150ms);
         return r.end_chunks();
       }, false, false},
      {"pause mid-stream", [] { return Reply::chunked(200).chunk("first ").wait(4500ms).chunk("late").end_chunks(); },
       false, true},
      {"pause before the headers", [] { return Reply().wait(4500ms).send("HTTP/1.1 200 OK\r\n\r\n"); }, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const SeenRequest&) { return c.reply(); });
    Client client = make_client(ClientBuilder().no_proxy().read_timeout(1500ms));
    auto started = std::chrono::steady_clock::now();
    Fetched got = run(fetch(client, get(server.url("/"))));
    auto took = std::chrono::steady_clock::now() - started;
    if (!c.times_out) {
      ASSERT_FALSE(got.error) << got.error->message;
      std::string all;
      for (int i = 0; i < 16; ++i) all += "piece ";
      EXPECT_EQ(got.body, all);
      EXPECT_GT(took, 2000ms);
      continue;
    }
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->kind, ErrorKind::timeout);
    EXPECT_EQ(got.error->message, "no data arrived for 1500 ms");
    EXPECT_EQ(got.failed_at_send, c.at_send);
    EXPECT_LT(took, 4000ms);
  }
}

TEST(HttpClient, BrokenAnswersAreErrors) {
  struct Case {
    const char* name;
    Reply reply;
    bool at_send;
    const char* body_before;
  };
  const Case cases[] = {
      {"closed before answering", Reply().close(), true, ""},
      {"closed mid-body", Reply::head(200, {{"Content-Length", "100"}}).send("only half").close(), false,
       "only half"},
      {"chunked body cut off", Reply::chunked(200).chunk("some").close(), false, "some"},
      {"not HTTP", Reply().send("SSH-2.0-OpenSSH\r\n\r\n").close(), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const SeenRequest&) { return c.reply; });
    Client client = make_client(ClientBuilder().no_proxy());
    Fetched got = run(fetch(client, get(server.url("/"))));
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.failed_at_send, c.at_send) << got.error->message;
    EXPECT_EQ(got.body, c.body_before);
    EXPECT_FALSE(got.error->message.empty());
  }
}

TEST(HttpClient, ConnectionRefusedIsAConnectError) {
  std::string url;
  {
    TestServer gone([](const SeenRequest&) { return Reply::full(200, ""); });
    url = gone.url("/");
  }
  Client client = make_client(ClientBuilder().no_proxy());
  Fetched got = run(fetch(client, get(url)));
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.failed_at_send);
  EXPECT_EQ(got.error->kind, ErrorKind::connect);
  EXPECT_NE(got.error->message.find("Failed to connect to 127.0.0.1"), std::string::npos) << got.error->message;
}

TEST(HttpClient, SlowReaderGetsTheWholeBodyInOrder) {
  // Far more than the client buffers, so the transfer pauses and resumes under the reader.
  std::string body;
  for (int i = 0; body.size() < 5'000'000; ++i) body += std::to_string(i) + ",";
  TestServer server([&](const SeenRequest&) { return Reply::full(200, body); });
  // The time-out is wide enough that the server's own sending never meets it on a busy machine.
  Client client = make_client(ClientBuilder().no_proxy().read_timeout(1500ms));
  auto read_slowly = [&]() -> asio::awaitable<std::string> {
    auto r = co_await client.send(get(server.url("/")));
    EXPECT_TRUE(r.has_value());
    std::string out;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0;; ++i) {
      if (i < 2) {  // a reader far slower than the read time-out must not time the answer out
        timer.expires_after(2500ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      auto chunk = co_await r->next();
      EXPECT_TRUE(chunk.has_value()) << chunk.error().message;
      if (!chunk || !*chunk) break;
      out += **chunk;
    }
    co_return out;
  };
  EXPECT_EQ(run(read_slowly()), body);
}

TEST(HttpClient, DroppingTheResponseStopsTheTransfer) {
  TestServer server([](const SeenRequest& q) {
    if (q.target == "/endless") {
      Reply r = Reply::chunked(200);
      for (int i = 0; i < 400; ++i) r.chunk(std::string(1000, 'x')).wait(5ms);
      return r.end_chunks();
    }
    return Reply::full(200, "next");
  });
  Client client = make_client(ClientBuilder().no_proxy());
  auto first_piece_only = [&]() -> asio::awaitable<std::string> {
    auto r = co_await client.send(get(server.url("/endless")));
    auto chunk = co_await r->next();
    co_return chunk && *chunk ? std::string("got") : std::string("none");
  };
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(first_piece_only()), "got");
  EXPECT_EQ(run(fetch(client, get(server.url("/next")))).body, "next");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);  // the endless one took 2 s
}

TEST(HttpClient, AWaitCanBeCancelled) {
  using namespace asio::experimental::awaitable_operators;
  TestServer server([](const SeenRequest&) { return Reply::chunked(200).chunk("a").wait(3000ms).end_chunks(); });
  Client client = make_client(ClientBuilder().no_proxy());
  auto race = [&]() -> asio::awaitable<int> {
    auto r = co_await client.send(get(server.url("/")));
    auto first = co_await r->next();
    EXPECT_TRUE(first && *first);
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    auto which = co_await (r->next() || timer.async_wait(asio::use_awaitable));
    co_return static_cast<int>(which.index());
  };
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(race()), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
}

// A cancellation that lands while the caller is between waits (its wake-up already on its way)
// finds no wait to stop; the caller's next wait must still end as cancelled, not run on.
TEST(HttpClient, ACancellationBetweenWaitsEndsTheNextWait) {
  TestServer server([](const SeenRequest&) { return Reply::chunked(200).chunk("a").wait(3000ms).end_chunks(); });
  Client client = make_client(ClientBuilder().no_proxy());
  asio::io_context ioc;
  asio::cancellation_signal stop;
  std::optional<kelp::expected<std::optional<std::string>, Error>> second;
  auto reader = [&]() -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto r = co_await client.send(get(server.url("/")));
    auto first = co_await r->next();
    EXPECT_TRUE(first && *first);
    stop.emit(asio::cancellation_type::terminal);  // nothing of ours is waiting now
    second = co_await r->next();
  };
  auto started = std::chrono::steady_clock::now();
  asio::co_spawn(ioc, reader(), asio::bind_cancellation_slot(stop.slot(), [](std::exception_ptr e) { EXPECT_FALSE(e); }));
  ioc.run();
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().kind, ErrorKind::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
}

// Runs a loop (marked to run its transfers, or not) on a thread of its own while a coroutine on
// it reads a long answer from `url`, and ends and destroys the loop once the first piece is in;
// whether the coroutine's frame was destroyed with the loop.
bool loop_ended_mid_answer_drops_the_reader(const Client& client, const std::string& url, bool marked) {
  std::atomic<bool> frame_gone{false};
  struct Marker {
    std::atomic<bool>* gone;
    ~Marker() { *gone = true; }
  };
  {
    asio::io_context ioc;
    if (marked) run_transfers_on(ioc);
    std::promise<void> reading;
    auto reader = [&]() -> asio::awaitable<void> {
      Marker marker{&frame_gone};
      auto r = co_await client.send(get(url));
      bool told = false;
      for (;;) {
        auto chunk = co_await r->next();
        if (!chunk || !*chunk) break;
        if (!told) reading.set_value();
        told = true;
      }
    };
    asio::co_spawn(ioc, reader(), asio::detached);
    std::thread loop([&] { ioc.run(); });
    reading.get_future().wait();
    ioc.stop();
    loop.join();
  }
  return frame_gone.load();
}

// A program can end its event loop while one of its coroutines waits on an answer that is still
// arriving. The client thread must never post to the dead loop, and the waiting coroutine must be
// destroyed with the loop rather than kept or leaked.
TEST(HttpClient, ALoopEndedWhileItsCoroutineWaitsIsLeftAloneByTheClientThread) {
  TestServer server([](const SeenRequest&) {
    Reply r = Reply::chunked(200);
    for (int i = 0; i < 200; ++i) r.chunk(std::string(1000, 'x')).wait(5ms);
    return r.end_chunks();
  });
  Client client = make_client(ClientBuilder().no_proxy());
  EXPECT_TRUE(loop_ended_mid_answer_drops_the_reader(client, server.url("/"), false));
  // The server sends on for a while: each piece the client thread takes would have woken the
  // coroutine on the destroyed loop.
  std::this_thread::sleep_for(150ms);
  auto after = run(fetch(client, get(server.url("/"))));
  EXPECT_EQ(after.status, 200);
}

// ---- redirects ----

struct RedirectFixture {
  // `other` stands for another host: "localhost" where the first is "127.0.0.1".
  TestServer other{[](const SeenRequest& q) { return Reply::full(200, "other:" + q.method + ":" + q.body); }};
  std::string other_url(std::string_view path) const {
    return "http://localhost:" + std::to_string(other.port()) + std::string(path);
  }
};

TEST(HttpClient, FollowsRedirectsForDownloads) {
  RedirectFixture fx;
  TestServer server([&](const SeenRequest& q) {
    if (q.target == "/moved") return Reply::full(302, "", {{"Location", "/final"}});
    if (q.target == "/see-other") return Reply::full(303, "", {{"Location", "/final"}});
    if (q.target == "/temporary") return Reply::full(307, "", {{"Location", "/final"}});
    if (q.target == "/away") return Reply::full(301, "", {{"Location", fx.other_url("/file")}});
    if (q.target == "/loop") return Reply::full(302, "", {{"Location", "/loop"}});
    if (q.target == "/ftp") return Reply::full(302, "", {{"Location", "ftp://127.0.0.1/file"}});
    return Reply::full(200, "final:" + q.method + ":" + q.body);
  });
  Client client = make_client(ClientBuilder().no_proxy().redirects(Redirects::follow));
  struct Case {
    const char* target;
    const char* method;
    const char* body;
  } cases[] = {
      {"/moved", "GET", "final:GET:"},
      {"/see-other", "POST", "final:GET:"},  // 303 turns a POST into a GET
      {"/temporary", "POST", "final:POST:payload"},  // 307 keeps it
      {"/away", "GET", "other:GET:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Request q = get(server.url(c.target));
    q.method = c.method;
    if (q.method == "POST") q.body = "payload";
    Fetched got = run(fetch(client, q));
    ASSERT_FALSE(got.error) << got.error->message;
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, c.body);
  }
  EXPECT_EQ(run(fetch(client, get(server.url("/away")))).url, fx.other_url("/file"));

  Fetched loop = run(fetch(client, get(server.url("/loop"))));
  ASSERT_TRUE(loop.error);
  EXPECT_EQ(loop.error->kind, ErrorKind::redirect);
  EXPECT_EQ(loop.error->message, "too many redirects (more than 10)");

  Fetched ftp = run(fetch(client, get(server.url("/ftp"))));
  ASSERT_TRUE(ftp.error);
  EXPECT_EQ(ftp.error->message, "cannot follow the redirect to ftp://127.0.0.1/file");
}

TEST(HttpClient, CredentialsNeverFollowARedirectToAnotherHost) {
  RedirectFixture fx;
  TestServer server([&](const SeenRequest& q) {
    if (q.target == "/same") return Reply::full(307, "", {{"Location", "/v1/messages"}});
    if (q.target == "/elsewhere") return Reply::full(307, "", {{"Location", fx.other_url("/steal")}});
    return Reply::full(200, "here");
  });
  Request q;
  q.method = "POST";
  q.headers = {{"x-api-key", "sk-secret"}, {"Authorization", "Bearer sk-secret"}, {"Cookie", "s=1"},
               {"api-key", "sk-secret"}, {"anthropic-version", "2023-06-01"}};
  q.body = "{}";

  // Provider clients: a redirect within the same origin is followed with the key; one elsewhere is
  // handed back unfollowed.
  Client provider = make_client(ClientBuilder().no_proxy().redirects(Redirects::same_origin));
  q.url = server.url("/same");
  Fetched same = run(fetch(provider, q));
  EXPECT_EQ(same.body, "here");
  EXPECT_EQ(server.seen().back().header("x-api-key"), "sk-secret");
  q.url = server.url("/elsewhere");
  Fetched away = run(fetch(provider, q));
  ASSERT_FALSE(away.error);
  EXPECT_EQ(away.status, 307);
  EXPECT_EQ(find_header(away.headers, "location"), fx.other_url("/steal"));
  EXPECT_TRUE(fx.other.seen().empty());

  // A proxy's client follows nothing, not even within the origin.
  Client proxy = make_client(ClientBuilder().no_proxy().redirects(Redirects::none));
  q.url = server.url("/same");
  const std::size_t before = server.seen().size();
  Fetched unfollowed = run(fetch(proxy, q));
  ASSERT_FALSE(unfollowed.error);
  EXPECT_EQ(unfollowed.status, 307);
  EXPECT_EQ(find_header(unfollowed.headers, "location"), "/v1/messages");
  EXPECT_EQ(server.seen().size(), before + 1);
  q.url = server.url("/elsewhere");

  // Download clients follow anywhere, but the credentials stay behind.
  Client download = make_client(ClientBuilder().no_proxy().redirects(Redirects::follow));
  Fetched followed = run(fetch(download, q));
  EXPECT_EQ(followed.body, "other:POST:{}");
  ASSERT_EQ(fx.other.seen().size(), 1u);
  const SeenRequest there = fx.other.seen()[0];
  for (const char* h : {"x-api-key", "authorization", "cookie", "api-key"}) EXPECT_FALSE(there.has_header(h)) << h;
  EXPECT_EQ(there.header("anthropic-version"), "2023-06-01");
}

// ---- proxies ----

struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~EnvVar() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

TEST(HttpClient, ProxyChoice) {
  kelp_testing::TestCa ca = kelp_testing::TestCa::make();
  TestServer target([](const SeenRequest&) { return Reply::full(200, "direct"); }, &ca);
  TestServer plain([](const SeenRequest&) { return Reply::full(200, "direct"); });
  // The proxy refuses tunnels and answers plain requests itself, so each road is plain to see.
  TestServer proxy([](const SeenRequest& q) {
    if (q.method == "CONNECT") return Reply::full(403, "no tunnels");
    return Reply::full(200, "via proxy " + q.target);
  });
  auto roots = RootCertificates::from_pem(ca.ca_pem);
  ASSERT_TRUE(roots);
  EnvVar https_proxy("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  EnvVar all_proxy("ALL_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  EnvVar no_proxy_lower("no_proxy", "");
  EnvVar no_proxy_upper("NO_PROXY", "127.0.0.1,localhost");

  // "none": straight to the server, whatever the environment says.
  Client none = make_client(ClientBuilder().no_proxy().add_roots(*roots));
  EXPECT_EQ(run(fetch(none, get(target.url("/")))).body, "direct");
  EXPECT_TRUE(proxy.seen().empty());

  // "system": the environment's proxy, with its exceptions.
  {
    EnvVar no_exceptions("NO_PROXY", "");
    Client system = make_client(ClientBuilder().add_roots(*roots));
    Fetched got = run(fetch(system, get(target.url("/"))));
    ASSERT_TRUE(got.error);
    EXPECT_NE(got.error->message.find("CONNECT tunnel failed, response 403"), std::string::npos)
        << got.error->message;
    ASSERT_EQ(proxy.seen().size(), 1u);
    EXPECT_EQ(proxy.seen()[0].method, "CONNECT");
    EXPECT_EQ(proxy.seen()[0].target, "localhost:" + std::to_string(target.port()));
  }
  Client system = make_client(ClientBuilder().add_roots(*roots));
  EXPECT_EQ(run(fetch(system, get(target.url("/")))).body, "direct");  // NO_PROXY names it
  EXPECT_EQ(proxy.seen().size(), 1u);

  // "custom": every request through the given proxy, NO_PROXY notwithstanding.
  ClientBuilder b;
  ASSERT_TRUE(b.proxy("127.0.0.1:" + std::to_string(proxy.port())));
  Client custom = make_client(b);
  std::string url = plain.url("/page");
  EXPECT_EQ(run(fetch(custom, get(url))).body, "via proxy " + url);
}

TEST(HttpClient, UnusableProxyUrlsAreRefusedWithTheParsersText) {
  struct Case {
    const char* url;
    const char* message;
  } cases[] = {
      {"", "the proxy URL is empty"},
      {"http://", "No host part in the URL"},
      {"http://proxy:99999", "Port number was not a decimal number between 0 and 65535"},
      {"ftp://proxy.example", "unsupported proxy scheme \"ftp\""},
      {"http://exa mple.com", "Bad hostname"},
      {"://proxy", "Bad scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ClientBuilder b;
    auto r = b.proxy(c.url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
    EXPECT_EQ(b.settings().proxy_mode, ClientBuilder::Settings::ProxyMode::environment);
  }
  for (const char* ok : {"http://proxy.example:3128", "socks5h://127.0.0.1:1080", "https://user:pw@proxy"}) {
    ClientBuilder b;
    EXPECT_TRUE(b.proxy(ok)) << ok;
  }
}

// ---- TLS ----

// Through a proxy's tunnel to a named host; a proxy that refuses the tunnel is a connect error,
// since the request never left for the host.
TEST(HttpClient, TunnelsThroughAProxyAndItsRefusalIsAConnectError) {
  kelp_testing::TestCa ca = kelp_testing::TestCa::make();
  TestServer server([](const SeenRequest& q) { return Reply::full(200, "site " + q.header("host")); }, &ca);
  kelp_testing::ConnectRouter router(server.port());
  ClientBuilder builder;
  ASSERT_TRUE(builder.proxy(router.url()));
  Client client = make_client(builder.add_roots(*RootCertificates::from_pem(ca.ca_pem)));
  Fetched got = run(fetch(client, get("https://claude.ai/x")));
  ASSERT_FALSE(got.error) << got.error->message;
  EXPECT_EQ(got.body, "site claude.ai");

  router.refuse_next(1);
  Fetched refused = run(fetch(client, get("https://chatgpt.com/x")));
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(refused.failed_at_send);
  EXPECT_EQ(refused.error->kind, ErrorKind::connect) << refused.error->message;
  EXPECT_EQ(router.targets(), (std::vector<std::string>{"claude.ai:443", "chatgpt.com:443"}));
}

TEST(HttpClient, ExtraRootsAreTrustedBesideTheSystemOnes) {
  kelp_testing::TestCa ca = kelp_testing::TestCa::make();
  TestServer server([](const SeenRequest&) { return Reply::full(200, "secure"); }, &ca);
  auto roots = RootCertificates::from_pem(ca.ca_pem);
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->size(), 1u);

  Client trusting = make_client(ClientBuilder().no_proxy().add_roots(*roots));
  Fetched got = run(fetch(trusting, get(server.url("/"))));
  ASSERT_FALSE(got.error) << got.error->message;
  EXPECT_EQ(got.body, "secure");

  Client plain = make_client(ClientBuilder().no_proxy());
  Fetched refused = run(fetch(plain, get(server.url("/"))));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->kind, ErrorKind::tls);
  EXPECT_NE(refused.error->message.find("unable to get local issuer certificate"), std::string::npos)
      << refused.error->message;
}

TEST(HttpClient, RootCertificatesFromPem) {
  kelp_testing::TestCa a = kelp_testing::TestCa::make();
  kelp_testing::TestCa b = kelp_testing::TestCa::make();
  auto both = RootCertificates::from_pem(a.ca_pem + "\n" + b.ca_pem);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->size(), 2u);
  std::string broken = a.ca_pem;
  broken[broken.size() / 2] = '!';
  struct Case {
    const char* name;
    std::string pem;
  } cases[] = {{"empty", ""}, {"not PEM", "hello"}, {"damaged base64", broken}, {"a key only", a.key_pem}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RootCertificates::from_pem(c.pem);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
  }
}

// ---- HTTP/2 ----

using kelp_testing::free_port;

bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// nghttpd, a real HTTP/2 server, serving a folder over TLS on loopback.
class Http2Server {
 public:
  Http2Server(const kelp_testing::TestCa& ca, const std::filesystem::path& dir) : port_(free_port()) {
    kelp_testing::write_file(dir / "key.pem", ca.key_pem);
    kelp_testing::write_file(dir / "cert.pem", ca.leaf_pem);
    std::filesystem::create_directories(dir / "www");
    std::string docroot = "--htdocs=" + (dir / "www").string();
    std::string port = std::to_string(port_);
    std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
    const char* argv[] = {"nghttpd", "--address=127.0.0.1", docroot.c_str(), port.c_str(), key.c_str(), cert.c_str(), nullptr};
    if (::posix_spawnp(&pid_, "nghttpd", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = -1;
    for (int i = 0; i < 100 && pid_ > 0 && !accepts(port_); ++i) ::usleep(20'000);
  }
  ~Http2Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0 && accepts(port_); }
  std::string url(std::string_view path) const { return "https://localhost:" + std::to_string(port_) + std::string(path); }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

TEST(HttpClient, SpeaksHttp2WhenTheServerOffersItAndHttp1Otherwise) {
  kelp_testing::TestCa ca = kelp_testing::TestCa::make();
  kelp_testing::TempDir dir;
  Http2Server h2(ca, dir.path());
  ASSERT_TRUE(h2.running()) << "nghttpd did not start (scripts/install-deps.sh installs it)";
  std::string body(200'000, 'h');
  kelp_testing::write_file(dir / "www" / "answer.txt", body);
  auto roots = RootCertificates::from_pem(ca.ca_pem);
  ASSERT_TRUE(roots);
  Client client = make_client(ClientBuilder().no_proxy().add_roots(*roots).read_timeout(3s));

  auto two_at_once = [&]() -> asio::awaitable<std::tuple<Fetched, Fetched>> {
    using namespace asio::experimental::awaitable_operators;
    auto a = fetch(client, get(h2.url("/answer.txt")));
    auto b = fetch(client, get(h2.url("/answer.txt")));
    auto both = co_await (std::move(a) && std::move(b));
    co_return both;
  };
  auto [first, second] = run(two_at_once());
  for (const Fetched* got : {&first, &second}) {
    ASSERT_FALSE(got->error) << got->error->message;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, body);
  }
  auto r = run([&]() -> asio::awaitable<int> {
    auto response = co_await client.send(get(h2.url("/answer.txt")));
    co_return response ? response->http_version() : -1;
  }());
  EXPECT_EQ(r, 2);

  TestServer http1([](const SeenRequest&) { return Reply::full(200, "one"); }, &ca);
  auto v1 = run([&]() -> asio::awaitable<int> {
    auto response = co_await client.send(get(http1.url("/")));
    co_return response ? response->http_version() : -1;
  }());
  EXPECT_EQ(v1, 11);
}


// A body made up as it is read: `total` bytes in pieces of `piece`, then the end, or a break
// after `break_after` bytes. Counts what was read, so a test sees how far ahead of the host the
// client has read.
class MadeUpBody final : public BodySource {
 public:
  MadeUpBody(std::size_t total, std::size_t piece, std::optional<std::size_t> break_after = std::nullopt)
      : total_(total), piece_(piece), break_after_(break_after) {}
  asio::awaitable<kelp::expected<std::optional<std::string>, std::string>> next() override {
    if (break_after_ && read_ >= *break_after_) co_return kelp::unexpected(std::string("client went away"));
    if (read_ >= total_) co_return std::nullopt;
    std::string p;
    const std::size_t n = std::min(piece_, total_ - read_);
    p.reserve(n);
    for (std::size_t i = 0; i < n; ++i) p.push_back(static_cast<char>('a' + (read_ + i) % 26));
    read_ += n;
    co_return p;
  }
  std::size_t read() const { return read_; }
  static std::string whole(std::size_t total) {
    std::string s;
    for (std::size_t i = 0; i < total; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
  }

 private:
  std::size_t total_, piece_;
  std::optional<std::size_t> break_after_;
  std::size_t read_ = 0;
};

// A streamed body arrives whole, framed by its length or chunked; one that breaks off or ends
// short of its length never reaches the host as a complete request.
TEST(HttpClient, StreamedBodies) {
  TestServer server([](const SeenRequest& q) {
    return Reply::full(200, std::to_string(q.body.size()) + "|" + q.header("content-length") + "|" +
                                q.header("transfer-encoding"));
  });
  Client client = make_client(ClientBuilder().no_proxy());
  constexpr std::size_t kBig = std::size_t{5} << 20;
  struct Case {
    const char* name;
    std::size_t total, piece;
    std::optional<std::uint64_t> length;
    std::optional<std::size_t> break_after;
    bool arrives;
    std::string answer;
  };
  const Case cases[] = {
      {"length", kBig, 100'000, kBig, std::nullopt, true, std::to_string(kBig) + "|" + std::to_string(kBig) + "|"},
      {"chunked", kBig, 70'001, std::nullopt, std::nullopt, true, std::to_string(kBig) + "||chunked"},
      {"empty with length", 0, 1, 0, std::nullopt, true, "0|0|"},
      {"break, length", kBig, 100'000, kBig, 1'000'000, false, ""},
      {"break, chunked", kBig, 100'000, std::nullopt, 1'000'000, false, ""},
      {"short of its length", 1000, 100, 2000, std::nullopt, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.forget_seen();
    auto body = std::make_shared<MadeUpBody>(c.total, c.piece, c.break_after);
    Request q;
    q.method = "PUT";
    q.url = server.url("/upload");
    q.source = body;
    q.length = c.length;
    Fetched got = run(fetch(client, q));
    if (!c.arrives) {
      ASSERT_TRUE(got.error);
      EXPECT_EQ(got.error->kind, ErrorKind::transfer) << got.error->message;
      EXPECT_TRUE(server.seen().empty());
      continue;
    }
    ASSERT_FALSE(got.error) << got.error->message;
    EXPECT_EQ(got.body, c.answer);
    ASSERT_EQ(server.seen().size(), 1u);
    EXPECT_EQ(server.seen()[0].method, "PUT");
    EXPECT_TRUE(server.seen()[0].body == MadeUpBody::whole(c.total));  // no 5 MiB dump on failure
  }
  // The connection is still good for the next request after the broken ones.
  EXPECT_EQ(run(fetch(client, get(server.url("/after")))).status, 200);
}

// Exchanges reuse the easy handles of finished ones: nothing of a request (a header, its
// method, its body or how that body was sent, a body-less HEAD) may reach the one after it. Each
// case sends `first`, then a plain POST of "next" carrying only its own header.
TEST(HttpClient, ARequestCarriesNothingOfTheOneBeforeIt) {
  // No body after a HEAD: the bytes would stay on the kept connection for the next answer.
  TestServer server([](const SeenRequest& q) { return Reply::full(200, q.method == "HEAD" ? "" : "answer"); });
  Client client = make_client(ClientBuilder().no_proxy());
  auto request = [&](const char* method, std::string body) {
    Request q;
    q.method = method;
    q.url = server.url("/x");
    q.body = std::move(body);
    return q;
  };
  struct Case {
    const char* name;
    Request first;
  };
  Request with_headers = request("POST", "first body");
  with_headers.headers = {{"X-Secret", "s1"}, {"Authorization", "Bearer one"}, {"Expect", "100-continue"},
                          {"Content-Type", "text/first"}};
  Request streamed = request("PUT", "");
  streamed.source = std::make_shared<MadeUpBody>(300'000, 70'001);  // chunked, through a read function
  Request streamed_whole = request("PATCH", "");
  streamed_whole.source = std::make_shared<MadeUpBody>(10, 10);
  streamed_whole.length = 10;
  const Case cases[] = {
      {"headers", with_headers},
      {"another method", request("DELETE", "gone")},
      {"HEAD", request("HEAD", "")},
      {"a body past the upload buffer", request("POST", std::string(3 << 20, 'b'))},
      {"a streamed body", streamed},
      {"a streamed body with its length", streamed_whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.forget_seen();
    Fetched first = run(fetch(client, c.first));
    ASSERT_FALSE(first.error) << first.error->message;
    Request next = request("POST", "next");
    next.headers = {{"X-Next", "yes"}};
    Fetched got = run(fetch(client, next));
    ASSERT_FALSE(got.error) << got.error->message;
    EXPECT_EQ(got.body, "answer");  // a HEAD before it left no "no body" behind
    ASSERT_EQ(server.seen().size(), 2u);
    const SeenRequest seen = server.seen()[1];  // seen() answers a copy
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, "next");
    EXPECT_EQ(seen.header("content-length"), "4");
    EXPECT_EQ(seen.header("x-next"), "yes");
    for (const char* name : {"x-secret", "authorization", "expect", "content-type", "transfer-encoding"})
      EXPECT_FALSE(seen.has_header(name)) << name;
  }
}

// A host that takes nothing in: the client reads from the source only what the connection can
// carry, never the whole body ahead of the host.
TEST(HttpClient, AStreamedBodyIsReadNoFasterThanTheHostTakesIt) {
  asio::io_context accept_ioc;
  asio::ip::tcp::acceptor acceptor(accept_ioc, {asio::ip::address_v4::loopback(), 0});
  int small = 64 << 10;
  setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  asio::ip::tcp::socket held(accept_ioc);
  std::thread accepter([&] {
    boost::system::error_code ec;
    acceptor.accept(held, ec);
  });
  Client client = make_client(ClientBuilder().no_proxy().read_timeout(0ms));
  constexpr std::size_t kTotal = std::size_t{256} << 20;
  auto body = std::make_shared<MadeUpBody>(kTotal, 64 << 10);
  auto attempt = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    Request q;
    q.method = "POST";
    q.url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
    q.source = body;
    q.length = kTotal;
    asio::steady_timer timer(co_await asio::this_coro::executor, 1500ms);
    co_await (client.send(std::move(q)) || timer.async_wait(asio::use_awaitable));
  };
  run(attempt());
  accepter.join();
  EXPECT_GT(body->read(), 0u);
  RecordProperty("read_ahead_bytes", std::to_string(body->read()));
  // Socket buffers on both sides and the upload buffer, a few MiB; never the 256 MiB.
  EXPECT_LT(body->read(), std::size_t{16} << 20);
}


// ---- exchanges run by the loop that awaits them ----

// How many of the process's threads are a client's own (named so by the client).
int client_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "kelp-http") ++n;
  }
  return n;
}

// On a marked loop every kind of exchange runs on the loop itself: no client thread is started,
// the loop keeps one pool (the connection is reused), and once the exchanges are over nothing of
// the client's keeps the loop running. The same client awaited from an unmarked loop still has
// its thread.
TEST(HttpClient, ALoopMarkedToRunTransfersRunsThemWithNoThreadOfTheClients) {
  TestServer server([](const SeenRequest& q) {
    if (q.target == "/trickle") {
      Reply r = Reply::chunked(200);
      for (int i = 0; i < 20; ++i) r.chunk(std::string(1000, 'x')).wait(2ms);
      return r.end_chunks();
    }
    return Reply::full(200, q.method + ":" + std::to_string(q.body.size()));
  });
  Client client = make_client(ClientBuilder().no_proxy());
  asio::io_context loop;
  run_transfers_on(loop);
  std::vector<Fetched> got;
  int threads_while_running = -1;
  auto exchanges = [&]() -> asio::awaitable<void> {
    got.push_back(co_await fetch(client, get(server.url("/a"))));
    Request upload;
    upload.method = "PUT";
    upload.url = server.url("/upload");
    upload.source = std::make_shared<MadeUpBody>(std::size_t{3} << 20, 100'000);
    upload.length = std::size_t{3} << 20;
    got.push_back(co_await fetch(client, std::move(upload)));
    got.push_back(co_await fetch(client, get(server.url("/trickle"))));
    threads_while_running = client_threads();
  };
  asio::co_spawn(loop, exchanges(), [](std::exception_ptr e) { EXPECT_FALSE(e); });
  loop.run();  // returns: nothing of the client's is left waiting on the loop
  ASSERT_EQ(got.size(), 3u);
  for (const Fetched& f : got) ASSERT_FALSE(f.error) << f.error->message;
  EXPECT_EQ(got[0].body, "GET:0");
  EXPECT_EQ(got[1].body, "PUT:" + std::to_string(std::size_t{3} << 20));
  EXPECT_EQ(got[2].body, std::string(20'000, 'x'));
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(threads_while_running, 0);
  EXPECT_EQ(run(fetch(client, get(server.url("/b")))).body, "GET:0");
  EXPECT_EQ(client_threads(), 1);
}

// What is at hand is what `next` would give at once: the bytes that came, nothing while the rest
// has not, the end once the body ended whole, and never the end of a body cut short (its error
// stays for `next`). On a loop that runs its transfers and on one the client's thread serves.
TEST(HttpClient, WhatIsAtHandIsWhatNextWouldGiveAtOnce) {
  using tcp = asio::ip::tcp;
  // Answers each connection's request with "hello", then, once let go, " world" (or a close, a
  // body cut short of its declared 11 bytes).
  struct GatedServer {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::promise<void> gate;
    bool cut = false;
    std::thread thread;
    void start() {
      thread = std::thread([this] {
        tcp::socket s(io);
        acceptor.accept(s);
        std::string head;
        asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n");
        asio::write(s, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello")));
        gate.get_future().wait();
        if (!cut) asio::write(s, asio::buffer(std::string_view(" world")));
        boost::system::error_code ignored;
        s.shutdown(tcp::socket::shutdown_both, ignored);
        s.close();
      });
    }
    ~GatedServer() { thread.join(); }
  };
  Client client = make_client(ClientBuilder().no_proxy());
  for (const bool marked : {true, false}) {
    for (const bool cut : {false, true}) {
      SCOPED_TRACE(std::string(marked ? "marked loop" : "client thread") + (cut ? ", cut short" : ""));
      GatedServer server;
      server.cut = cut;
      server.start();
      const std::string url = "http://127.0.0.1:" + std::to_string(server.acceptor.local_endpoint().port()) + "/";
      asio::io_context loop;
      if (marked) run_transfers_on(loop);
      auto exchange = [&]() -> asio::awaitable<void> {
        auto r = co_await client.send(get(url));
        if (!r) {
          ADD_FAILURE() << r.error().message;
          co_return;
        }
        asio::steady_timer tick(co_await asio::this_coro::executor);
        // Takes what is at hand, letting the loop turn between looks, until `enough` holds.
        std::string got;
        bool ended = false;
        auto gather = [&](auto enough) -> asio::awaitable<bool> {
          for (int i = 0; i < 20'000; ++i) {
            if (auto piece = r->at_hand()) {
              if (!*piece) ended = true;
              else got += **piece;
            }
            if (enough()) co_return true;
            tick.expires_after(1ms);
            co_await tick.async_wait(asio::use_awaitable);
          }
          co_return false;
        };
        EXPECT_TRUE(co_await gather([&] { return got.size() >= 5; }));
        EXPECT_EQ(got, "hello");
        EXPECT_FALSE(r->at_hand()) << "more at hand than was sent";
        EXPECT_FALSE(ended);
        server.gate.set_value();
        if (!cut) {
          EXPECT_TRUE(co_await gather([&] { return ended; }));
          EXPECT_EQ(got, "hello world");
          auto after = co_await r->next();
          EXPECT_TRUE(after && !*after) << "next after the end gave more";
          co_return;
        }
        auto broken = co_await r->next();
        EXPECT_FALSE(broken.has_value()) << "a body cut short ended as if whole";
        EXPECT_FALSE(r->at_hand()) << "the end of a body cut short was at hand";
      };
      asio::co_spawn(loop, exchange(), [](std::exception_ptr e) { EXPECT_FALSE(e); });
      loop.run();
    }
  }
}

// A marked loop that ends while one of its coroutines reads an answer still arriving takes the
// exchange and its connection down with it; the coroutine's frame goes with the loop, and the
// client goes on serving other loops with connections of their own.
TEST(HttpClient, AMarkedLoopEndedMidAnswerTakesItsExchangeAndPoolWithIt) {
  TestServer server([](const SeenRequest& q) {
    if (q.target == "/short") return Reply::full(200, "short");
    Reply r = Reply::chunked(200);
    for (int i = 0; i < 200; ++i) r.chunk(std::string(1000, 'x')).wait(5ms);
    return r.end_chunks();
  });
  Client client = make_client(ClientBuilder().no_proxy());
  EXPECT_TRUE(loop_ended_mid_answer_drops_the_reader(client, server.url("/long"), true));
  Fetched after = run(fetch(client, get(server.url("/short"))));
  ASSERT_FALSE(after.error) << after.error->message;
  EXPECT_EQ(after.body, "short");
  EXPECT_EQ(server.connections(), 2);
}

}  // namespace
}  // namespace kelp_net
