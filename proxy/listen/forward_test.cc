#include "proxy/listen/forward.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "proxy/listen/capture.h"
#include "proxy/listen/listen_testing.h"
#include "testing/capture_log.h"
#include "text/json.h"

namespace kelp_proxy::listen {
namespace {

namespace bj = boost::json;
using kelp_testing::Reply;
using kelp_testing::SeenRequest;
using testing::body_of;
using testing::capture_files;
using testing::request_of;

const Headers kHopByHop = {{"TE", "trailers"},          {"Host", "claude.ai"},         {"Trailer", "x"},
                           {"Upgrade", "h2c"},          {"Trailers", "x"},             {"Connection", "close"},
                           {"Keep-Alive", "5"},         {"Content-Length", "3"},       {"Proxy-Connection", "x"},
                           {"Transfer-Encoding", "gzip"}, {"Proxy-Authenticate", "x"}, {"Proxy-Authorization", "x"}};

TEST(ForwardHeaders, ConnectionLevelNamesNeverPass) {
  Headers in = kHopByHop;
  in.push_back({"Accept-Encoding", "gzip"});
  in.push_back({"Content-Encoding", "br"});
  in.push_back({"set-cookie", "a=1"});
  in.push_back({"Set-Cookie", "b=2"});
  const Headers encodings = {{"Accept-Encoding", "gzip"}, {"Content-Encoding", "br"}};
  const Headers cookies = {{"set-cookie", "a=1"}, {"Set-Cookie", "b=2"}};
  auto with = [](Headers a, const Headers& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  EXPECT_EQ(copy_headers(in, false), with(encodings, cookies));
  const Headers lower = {{"accept-encoding", "gzip"}, {"content-encoding", "br"}, {"set-cookie", "a=1"},
                         {"set-cookie", "b=2"}};
  EXPECT_EQ(response_headers(in, false), lower);
  EXPECT_EQ(copy_headers(in, true), with({{"Content-Encoding", "br"}}, cookies));
  EXPECT_EQ(response_headers(in, true), (Headers{lower[0], lower[2], lower[3]}));
}

TEST(ForwardAnswers, PlainAndBuffered) {
  HttpResponse p = plain(502, kSiteUnreachable);
  EXPECT_EQ(p.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(std::get<std::string>(p.body), "Kelp could not reach the site.");
  HttpResponse b = buffered(404, {{"content-length", "99"}, {"content-encoding", "gzip"}, {"x-a", "1"}}, "none");
  EXPECT_EQ(b.headers, (Headers{{"x-a", "1"}, {"content-length", "4"}}));
}

struct ForwardTest : ::testing::Test, testing::SiteFixture {
  std::shared_ptr<Core> core = start(site_settings());

  void set_capture(bool on, std::uint32_t max_body_mb = 32) {
    kelp_config::Settings s = site_settings(on);
    s.proxy.max_body_mb = max_body_mb;
    ASSERT_TRUE(core->apply(test_support::config_of(s)));
  }
  HttpResponse forward(std::string method, std::string target, std::string body = {}, Headers headers = {}) {
    return kelp_net::run(forward_stream(core, "claude.ai", request_of(std::move(method), std::move(target),
                                                                      std::move(headers), std::move(body))));
  }
  kelp::expected<UpstreamAnswer, HttpResponse> buffered_exchange(Prepared p) {
    return kelp_net::run(exchange(core, "claude.ai", std::move(p)));
  }
};

TEST_F(ForwardTest, PassesMethodPathHeadersAndBodyThrough) {
  HttpResponse r = forward("POST", "/api/x?y=1", "hello",
                           {{"content-type", "text/plain"}, {"accept-encoding", "gzip"}, {"connection", "close"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r).body, "site:POST:hello");
  ASSERT_EQ(site.seen().size(), 1u);
  const SeenRequest q = site.seen()[0];
  EXPECT_EQ(q.target, "/api/x?y=1");
  EXPECT_EQ(q.header("accept-encoding"), "gzip");  // the app's, unchanged
  EXPECT_EQ(router.targets(), std::vector<std::string>{"claude.ai:443"});
  EXPECT_TRUE(capture_files(captures()).empty());  // capture off, status 200
}

TEST_F(ForwardTest, RetriesOnlyWhatCanBeSentAgain) {
  // Every answer closes its connection, so each request opens a tunnel the router can refuse.
  reply([](const SeenRequest& q) { return Reply::full(200, "site:" + q.method + ":" + q.body, {{"Connection", "close"}}); });
  struct Case {
    const char* name;
    const char* method;
    bool capture;
    int want_status;
  } const cases[] = {
      {"streamed POST", "POST", false, 502},
      {"GET", "GET", false, 200},
      {"captured GET", "GET", true, 200},
      {"captured POST", "POST", true, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_capture(c.capture);
    site.forget_seen();
    router.refuse_next(1);
    kelp_testing::CaptureLog log;
    HttpResponse r = forward(c.method, "/x", c.method == std::string("POST") ? "payload" : "");
    EXPECT_EQ(r.status, c.want_status) << log.text();
    if (c.want_status == 502) {
      EXPECT_EQ(body_of(r).body, kSiteUnreachable);
      EXPECT_TRUE(site.seen().empty());
      EXPECT_GT(log.count("upstream request failed"), 0u);
      EXPECT_EQ(log.count("retrying"), 0u);
    } else {
      ASSERT_EQ(site.seen().size(), 1u);
      if (c.method == std::string("POST")) {
        EXPECT_EQ(site.seen()[0].body, "payload");
      }
      EXPECT_GT(log.count("upstream request failed; retrying with a new client"), 0u);
    }
  }
}

// A client's body as pieces that arrive one by one, read only piecewise (the road never holds
// it whole), with a declared length or none, and a break after the pieces when asked.
class PieceBody final : public RequestBody {
 public:
  PieceBody(std::vector<std::string> pieces, std::optional<std::uint64_t> declared, bool breaks)
      : pieces_(std::move(pieces)), declared_(declared), breaks_(breaks) {}
  boost::asio::awaitable<kelp::expected<std::string, BodyError>> collect(std::size_t) override {
    ADD_FAILURE() << "a passed-through body was collected whole";
    co_return kelp::unexpected(BodyError::broken);
  }
  boost::asio::awaitable<kelp::expected<std::optional<std::string>, BodyError>> next(std::size_t limit) override {
    if (declared_ && *declared_ > limit) co_return kelp::unexpected(BodyError::too_large);
    if (at_ == pieces_.size()) {
      if (breaks_) co_return kelp::unexpected(BodyError::broken);
      co_return std::nullopt;
    }
    read_ += pieces_[at_].size();
    if (read_ > limit) co_return kelp::unexpected(BodyError::too_large);
    co_return pieces_[at_++];
  }
  std::optional<std::uint64_t> declared_length() const override { return declared_; }

 private:
  std::vector<std::string> pieces_;
  std::optional<std::uint64_t> declared_;
  bool breaks_;
  std::size_t at_ = 0;
  std::size_t read_ = 0;
};

// Without a capture the body streams to the site: whole and byte for byte with its length or
// chunked; a body that breaks off, or runs past the limit, never reaches the site as a request.
TEST_F(ForwardTest, APassedThroughBodyStreamsWholeOrNotAtAll) {
  reply([](const SeenRequest& q) { return Reply::full(200, "got " + std::to_string(q.body.size())); });
  set_capture(false, 4);
  std::vector<std::string> pieces;
  std::string whole;
  for (int i = 0; whole.size() < (std::size_t{3} << 20); ++i) {
    pieces.push_back(std::string(65'536 + i, static_cast<char>('a' + i % 26)));
    whole += pieces.back();
  }
  const std::vector<std::string> too_many(5, std::string(std::size_t{1} << 20, 'x'));
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::optional<std::uint64_t> declared;
    bool breaks;
    int status;
  };
  const Case cases[] = {
      {"with its length", pieces, whole.size(), false, 200},
      {"chunked", pieces, std::nullopt, false, 200},
      {"breaks off, with its length", pieces, whole.size() + 10, true, 400},
      {"breaks off, chunked", pieces, std::nullopt, true, 400},
      {"declared over the limit", {}, std::uint64_t{5} << 20, false, 413},
      {"grows past the limit", too_many, std::nullopt, false, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site.forget_seen();
    HttpRequest q = request_of("POST", "/api/upload");
    q.body = std::make_unique<PieceBody>(c.pieces, c.declared, c.breaks);
    HttpResponse r = kelp_net::run(forward_stream(core, "claude.ai", std::move(q)));
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      EXPECT_TRUE(site.seen().empty());
      EXPECT_EQ(body_of(r).body, c.status == 413 ? kTooLarge : kUnreadableBody);
      continue;
    }
    EXPECT_EQ(body_of(r).body, "got " + std::to_string(whole.size()));
    ASSERT_EQ(site.seen().size(), 1u);
    EXPECT_TRUE(site.seen()[0].body == whole);  // no 3 MiB dump on failure
    EXPECT_EQ(site.seen()[0].has_header("content-length"), c.declared.has_value());
  }
}

TEST_F(ForwardTest, BufferedExchangeRetriesOnceThenNamesTheSite) {
  reply([](const SeenRequest& q) { return Reply::full(200, "site:" + q.method + ":" + q.body, {{"Connection", "close"}}); });
  router.refuse_next(2);
  kelp_testing::CaptureLog log;
  auto got = buffered_exchange({{{"accept-encoding", "br"}}, "/api/x", "{}", "POST"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 502);
  EXPECT_EQ(std::get<std::string>(got.error().body), "Kelp could not reach claude.ai.");
  EXPECT_EQ(log.count("upstream request failed"), 2u);

  auto again = buffered_exchange({{{"accept-encoding", "br"}}, "/api/x", "{}", "POST"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "site:POST:{}");
  EXPECT_EQ(site.seen().back().header("accept-encoding"), "identity");
}

TEST_F(ForwardTest, UpstreamErrorsAreAnswersNotRetries) {
  reply([](const SeenRequest&) { return Reply::full(503, "busy", {{"retry-after", "1"}}); });
  auto got = buffered_exchange({{}, "/api/x", "", "GET"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 503);
  EXPECT_EQ(site.seen().size(), 1u);

  // capture off: a 404 comes whole with its length and leaves an error file; a 200 streams
  reply([](const SeenRequest& q) {
    return q.target.starts_with("/missing") ? Reply::full(404, "no such thing") : Reply::chunked(200).chunk("ok").end_chunks();
  });
  HttpResponse missing = forward("GET", "/missing?token=1");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("content-length"), "13");
  EXPECT_EQ(std::get<std::string>(missing.body), "no such thing");
  HttpResponse found = forward("GET", "/found");
  EXPECT_FALSE(found.header("content-length"));
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<BodyStream>>(found.body));
  EXPECT_EQ(body_of(found).body, "ok");
  const auto files = capture_files(captures());
  ASSERT_EQ(files.size(), 1u);
  const bj::value error = bj::parse(kelp_testing::read_file(files[0]));
  EXPECT_EQ(error.at("kind").as_string(), "error");
  EXPECT_EQ(error.at("path").as_string(), "/missing");
  EXPECT_EQ(error.at("response").at("text").as_string(), "no such thing");
}

// An error answer is gathered for its error file only up to what the file keeps; a longer one
// streams on to the app whole.
TEST_F(ForwardTest, ALongErrorAnswerStreamsOnAfterItsCapture) {
  const std::string long_answer(9 * 1'048'576, 'e');
  reply([&](const SeenRequest&) { return Reply::full(500, long_answer); });
  HttpResponse r = forward("GET", "/x");
  EXPECT_EQ(r.status, 500);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<BodyStream>>(r.body));
  EXPECT_EQ(body_of(r).body.size(), long_answer.size());
  const auto files = capture_files(captures());
  ASSERT_EQ(files.size(), 1u);
  const bj::value error = bj::parse(kelp_testing::read_file(files[0]));
  EXPECT_EQ(error.at("response").at("text").as_string().size(), capture::kBodyLimit);
}

// Exchanges share the client, and its connection, until a setting it was built from changes.
TEST_F(ForwardTest, ASettingsChangeAppliesToTheNextExchange) {
  for (const char* path : {"/a", "/b"}) {
    HttpResponse r = forward("GET", path);
    EXPECT_EQ(body_of(r).body, "site:GET:");
  }
  EXPECT_EQ(router.targets().size(), 1u);
  kelp_config::Settings s = site_settings();
  s.providers.anthropic.idle_timeout_secs = 30;
  ASSERT_TRUE(core->apply(test_support::config_of(s)));
  HttpResponse after = forward("GET", "/c");
  EXPECT_EQ(body_of(after).body, "site:GET:");
  EXPECT_EQ(router.targets().size(), 2u);
  EXPECT_EQ(site.seen().size(), 3u);
}

TEST_F(ForwardTest, RedirectsAndCookiesReachTheApp) {
  reply([](const SeenRequest&) {
    return Reply::full(302, "", {{"Location", "https://chatgpt.com/elsewhere"}, {"Set-Cookie", "a=1"},
                                 {"Set-Cookie", "b=2"}});
  });
  HttpResponse r = forward("GET", "/login");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("location"), "https://chatgpt.com/elsewhere");
  Headers cookies;
  for (const Header& h : r.headers)
    if (h.name == "set-cookie") cookies.push_back(h);
  EXPECT_EQ(cookies.size(), 2u);
  EXPECT_EQ(router.targets(), std::vector<std::string>{"claude.ai:443"});  // not followed
}

TEST_F(ForwardTest, BodyLimitIsExact) {
  set_capture(true, 1);
  HttpResponse exact = forward("POST", "/up", std::string(1'048'576, 'a'));
  EXPECT_EQ(exact.status, 200);
  (void)body_of(exact);
  HttpResponse over = forward("POST", "/up", std::string(1'048'577, 'a'));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(std::get<std::string>(over.body), kTooLarge);
  EXPECT_EQ(site.seen().size(), 1u);
}

TEST_F(ForwardTest, ACapturedExchangeHoldsBothSides) {
  set_capture(true);
  HttpResponse r = forward("POST", "/api/send?q=1", "question", {{"cookie", "s=1"}, {"x-kind", "a"}});
  EXPECT_EQ(body_of(r).body, "site:POST:question");
  r = {};
  const auto files = capture_files(captures());
  ASSERT_EQ(files.size(), 1u);
  const bj::value x = bj::parse(kelp_testing::read_file(files[0]));
  EXPECT_EQ(x.at("request").at("text").as_string(), "question");
  EXPECT_EQ(x.at("response").at("text").as_string(), "site:POST:question");
  EXPECT_EQ(kelp_text::json::write(x.at("headers")), R"({"x-kind":"a"})");
  EXPECT_EQ(x.at("host").as_string(), "claude.ai");
}

TEST_F(ForwardTest, ACutAnswerOnTheBufferedRoad) {
  reply([](const SeenRequest&) { return Reply::head(200, {{"Content-Length", "100"}}).send("only ten b").close(); });
  auto got = buffered_exchange({{}, "/api/x", "", "GET"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 502);
  EXPECT_EQ(std::get<std::string>(got.error().body), "The response from claude.ai was cut off.");
  EXPECT_EQ(site.seen().size(), 1u);

  // streamed, the break ends the app's answer after what came
  HttpResponse r = forward("GET", "/x");
  auto pulled = body_of(r);
  EXPECT_TRUE(pulled.error);
}

TEST_F(ForwardTest, PrepareAndFinishCaptureTheRewrite) {
  set_capture(true);
  HttpRequest req = request_of("POST", "", {{"accept-encoding", "gzip"}, {"content-type", "application/json"}},
                               "mail a@b.c");
  Rewrite rewrite = [](std::string_view body) -> kelp::expected<std::string, HttpResponse> {
    std::string out(body);
    out.replace(out.find("a@b.c"), 5, "[EMAIL_1]");
    return out;
  };
  auto prepared = kelp_net::run(prepare(core, req, true, rewrite));
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->path, "/");
  EXPECT_EQ(prepared->body, "mail [EMAIL_1]");
  EXPECT_EQ(prepared->headers, (Headers{{"content-type", "application/json"}}));
  UpstreamAnswer up{200, {{"content-type", "text/plain"}}, "hi [EMAIL_1]"};
  HttpResponse r = finish_captured(*core, "claude.ai", *prepared, up, "mail a@b.c", "hi a@b.c");
  EXPECT_EQ(std::get<std::string>(r.body), "hi a@b.c");
  const auto files = capture_files(captures());
  ASSERT_EQ(files.size(), 1u);
  const bj::value x = bj::parse(kelp_testing::read_file(files[0]));
  EXPECT_EQ(x.at("request").at("text").as_string(), "mail a@b.c");
  EXPECT_EQ(x.at("upstream_request").at("text").as_string(), "mail [EMAIL_1]");
  EXPECT_EQ(x.at("upstream_response").at("text").as_string(), "hi [EMAIL_1]");

  // a rewrite's refusal is prepare's answer; an unreadable body is 400, not 413
  Rewrite refuse = [](std::string_view) -> kelp::expected<std::string, HttpResponse> {
    return kelp::unexpected(plain(422, "no"));
  };
  HttpRequest big = request_of("POST", "/x", {}, std::string(100'000, 'a'));
  auto refused = kelp_net::run(prepare(core, big, true, refuse));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 422);
  EXPECT_EQ(refused_body(BodyError::broken).status, 400);
  EXPECT_EQ(refused_body(BodyError::too_large).status, 413);
}

}  // namespace
}  // namespace kelp_proxy::listen
