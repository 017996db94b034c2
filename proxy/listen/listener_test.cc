#include "proxy/listen/listener.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <filesystem>
#include <fstream>

#include "proxy/listen/listener_testing.h"

namespace kelp_proxy::listen {
namespace {

using namespace testing;

// Answers every decrypted request with the CONNECT host and the target it was given.
ListenOptions echoing() {
  ListenOptions o;
  o.serve = [](std::shared_ptr<Core>, std::string host, HttpRequest request) -> boost::asio::awaitable<HttpResponse> {
    co_return HttpResponse::whole(200, "text/plain", "host=" + host + " target=" + request.target);
  };
  return o;
}

// A plain TCP server for one connection: it takes everything until the client stops sending,
// then answers "got:" with it.
struct RawTarget {
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread{[this] {
    tcp::socket s(io);
    acceptor.accept(s);
    std::string got;
    char piece[4096];
    boost::system::error_code ec;
    while (!ec) got.append(piece, s.read_some(asio::buffer(piece), ec));
    asio::write(s, asio::buffer("got:" + got), ec);
  }};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  ~RawTarget() {
    if (thread.joinable()) thread.join();
  }
};

std::string peer_der(AppTls& tls) {
  X509* cert = SSL_get1_peer_certificate(tls.stream.native_handle());
  if (!cert) return {};
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), n > 0 ? n : 0);
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

TEST(Listener, RefusesWhatIsNotAConnectAndDropsBadHeadsSilently) {
  ListenerFixture f;
  ListenOptions options = echoing();
  options.head_timeout = std::chrono::milliseconds(300);
  f.start(options);

  struct Case {
    std::string name;
    std::string sent;
    std::string answer;
  };
  const Case cases[] = {
      {"a plain request", "GET / HTTP/1.1\r\nHost: claude.ai\r\n\r\n", std::string(kNotConnect)},
      {"a CONNECT without a target", "CONNECT\r\n\r\n", std::string(kNotConnect)},
      {"a head without end", "CONNECT claude.ai:443 HTTP/1.1\r\nX: " + std::string(kMaxHead, 'a'), ""},
      {"a head that is not UTF-8", "CONNECT claude.ai:443 HTTP/1.1\r\nX: \xc3\x28\r\n\r\n", ""},
      {"a head that never ends (slowloris)", "CONNECT claude.ai:443 HT", ""},
  };
  for (const Case& c : cases) {
    AppClient app(f.port);
    app.send(c.sent);
    EXPECT_EQ(app.read_to_end(), c.answer) << c.name;
  }
  // The listener still serves.
  AppClient after(f.port);
  after.send("PUT / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(after.read_to_end(), kNotConnect);
}

TEST(Listener, TunnelsOtherTargetsByteForByte) {
  ListenerFixture f;
  f.start(echoing());
  RawTarget target;
  AppClient app(f.port);
  // Bytes right behind the head reach the target first.
  app.send(connect_head("127.0.0.1:" + std::to_string(target.port())) + "early\x01\x02");
  EXPECT_EQ(app.read_head(), kEstablished);
  app.send(std::string("\0\xff more", 7));
  app.finish_sending();
  EXPECT_EQ(app.read_to_end(), std::string("got:early\x01\x02\0\xff more", 18));

  AppClient nowhere(f.port);
  nowhere.send(connect_head("127.0.0.1:" + std::to_string(kelp_testing::free_port())));
  EXPECT_EQ(nowhere.read_to_end(), raw_answer(502, kNoTunnel));
}

TEST(Listener, DecryptsListedHostsWithALeafOfTheLocalAuthority) {
  ListenerFixture f;
  f.start(echoing());

  // No authority yet: the 502 names the set-up command.
  {
    AppClient app(f.port);
    app.send(connect_head("claude.ai:443"));
    EXPECT_EQ(app.read_to_end(), raw_answer(502, kNotInstalled));
  }
  f.install_ca();

  struct Case {
    std::string target;
    std::optional<std::string> sni;
    std::string alpn;
    bool served;
  };
  const Case cases[] = {
      {"claude.ai:443", "claude.ai", std::string("\x08http/1.1", 9), true},
      {"claude.ai", "CLAUDE.ai", std::string("\x08http/1.1", 9), true},  // no port: 443
      {"Claude.AI:443", "claude.ai", "", true},
      {"claude.ai:443", std::nullopt, std::string("\x08http/1.1", 9), true},
      {"claude.ai:443", "chatgpt.com", std::string("\x08http/1.1", 9), false},  // not the host asked for
      {"claude.ai:443", "claude.ai", std::string("\x02h2", 3), false},          // no common protocol
  };
  std::string first_leaf;
  for (const Case& c : cases) {
    AppClient app(f.port);
    app.send(connect_head(c.target));
    ASSERT_EQ(app.read_head(), kEstablished) << c.target;
    AppTls tls(app, f.kelp_ca_pem, "claude.ai", c.sni, c.alpn);
    EXPECT_EQ(!tls.handshake, c.served) << c.target << " " << c.sni.value_or("-") << " " << tls.handshake.message();
    if (!c.served || tls.handshake) continue;
    // Every letter case of the host shares one leaf.
    const std::string leaf = peer_der(tls);
    if (first_leaf.empty()) first_leaf = leaf;
    EXPECT_EQ(leaf, first_leaf) << c.target;
    const std::string answer = tls.get("/api/x?y=1");
    const std::string host = c.target.substr(0, c.target.find(':'));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(answer.ends_with("host=" + host + " target=/api/x?y=1")) << answer;
  }

  // The CA removed: the next decrypted CONNECT gets the 502 again.
  std::filesystem::remove(f.kelp_ca_file());
  AppClient app(f.port);
  app.send(connect_head("claude.ai:443"));
  EXPECT_EQ(app.read_to_end(), raw_answer(502, kNotInstalled));
}

TEST(Listener, FollowsThePortAndTheSwitchAndKeepsOpenConnections) {
  ListenerFixture f;
  f.start(echoing());
  RawTarget target;
  AppClient old_side(f.port);
  old_side.send(connect_head("127.0.0.1:" + std::to_string(target.port())));
  ASSERT_EQ(old_side.read_head(), kEstablished);

  kelp_config::Settings s = f.listen_settings();
  const std::uint16_t old_port = f.port;
  s.interception.port = kelp_testing::free_port();
  const auto changed = std::chrono::steady_clock::now();
  f.apply(s);
  ListenerFixture::wait_for_port(s.interception.port);
  EXPECT_TRUE(ListenerFixture::accepts(s.interception.port));
  EXPECT_LT(std::chrono::steady_clock::now() - changed, std::chrono::milliseconds(1500));
  ListenerFixture::wait_for_port(old_port, false);
  EXPECT_FALSE(ListenerFixture::accepts(old_port));

  // The tunnel opened on the old listener goes on.
  old_side.send("still here");
  old_side.finish_sending();
  EXPECT_EQ(old_side.read_to_end(), "got:still here");

  s.interception.enabled = false;
  f.apply(s);
  ListenerFixture::wait_for_port(s.interception.port, false);
  EXPECT_FALSE(ListenerFixture::accepts(s.interception.port));
  s.interception.enabled = true;
  f.apply(s);
  ListenerFixture::wait_for_port(s.interception.port);
  EXPECT_TRUE(ListenerFixture::accepts(s.interception.port));
}

// Between changes the supervisor sleeps holding only the status channel: once interception is
// off and its listener closed, the core is free to go when its last owner lets it go (the app's
// activity log is written as the core ends), and the supervisor ends with it.
TEST(Listener, TheSupervisorLetsTheCoreGoAndEndsWithIt) {
  ListenerFixture f;
  f.core = f.CoreFixture::start(f.listen_settings());
  ASSERT_TRUE(f.core);
  auto ended = asio::co_spawn(f.runtime.executor(), supervise(f.core, ListenOptions{}), asio::use_future);
  ListenerFixture::wait_for_port(f.port);
  ASSERT_TRUE(ListenerFixture::accepts(f.port));
  kelp_config::Settings s = f.listen_settings();
  s.interception.enabled = false;
  f.apply(s);
  ListenerFixture::wait_for_port(f.port, false);
  ASSERT_FALSE(ListenerFixture::accepts(f.port));

  const std::weak_ptr<Core> core = f.core;
  f.core.reset();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the supervisor kept running";
  EXPECT_TRUE(core.expired());
}

TEST(Listener, DecryptsOnlyPort443OfListedHostsTheAuthorityMaySignFor) {
  test_support::CoreFixture f;
  kelp_config::Settings s = f.settings();
  s.interception.hosts.push_back("auth.openai.com");
  s.interception.hosts.push_back("example.com");
  auto core = f.start(s);
  struct Case {
    std::string host;
    std::uint16_t port;
    bool decrypted;
  };
  const Case cases[] = {
      {"claude.ai", 443, true},       {"CLAUDE.AI.", 443, true},       {"claude.ai", 8443, false},
      {"api.anthropic.com", 443, true}, {"auth.openai.com", 443, false},  // the sign-in host, even listed
      {"example.com", 443, false},    {"github.com", 443, false},
      // Below a listed domain only in name: the upstream address made of them would lead elsewhere.
      {"127.0.0.1/x.claude.ai", 443, false}, {"sink.test#.claude.ai", 443, false},
      {"sink.test?.claude.ai", 443, false},  {"me@sink.test.claude.ai", 443, false},
      {"sink.test:9.claude.ai", 443, false}, {"sink.test\\.claude.ai", 443, false},
  };
  for (const Case& c : cases) EXPECT_EQ(mitm_host(*core, c.host, c.port), c.decrypted) << c.host << ":" << c.port;
}

TEST(Listener, KnowsTheAccountOnTheOtherEndOfALoopbackConnection) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket served = acceptor.accept();
  EXPECT_EQ(peer_uid(acceptor.local_endpoint().port(), served.remote_endpoint().port()), ::getuid());
  const ConnectionEnd app{served.remote_endpoint().address().to_v4().to_uint(), served.remote_endpoint().port()};
  const ConnectionEnd ours{served.local_endpoint().address().to_v4().to_uint(), served.local_endpoint().port()};
  EXPECT_EQ(connection_uid(app, ours), ::getuid());
  EXPECT_EQ(peer_uid(acceptor.local_endpoint().port(), kelp_testing::free_port()), std::nullopt);
  EXPECT_EQ(connection_uid({app.v4, kelp_testing::free_port()}, ours), std::nullopt);
}

// The whole road as a desktop app takes it, with curl as the app: a chat call through the
// listener reaches the site with the address replaced, and the reply comes back with it.
TEST(Listener, CurlsChatCallIsRedactedOnTheWayOutAndRestoredOnTheWayBack) {
  ListenerFixture f;
  f.install_ca();
  constexpr std::string_view kId = "0b5c7a1e-8f3d-4c2a-9e6b-1d2f3a4b5c6d";
  std::string site_saw;
  f.reply([&](const kelp_testing::SeenRequest& q) {
    site_saw = q.body;
    return echo_chat(q, kId);
  });
  f.start();
  std::ofstream(f.dir / "frames.bin", std::ios::binary) << chat_frames(kId, "Write to alice@example.com");
  const std::string command = "curl -sS --max-time 30 --proxy http://127.0.0.1:" + std::to_string(f.port) +
                              " --cacert " + f.kelp_ca_file().string() + " --data-binary @" +
                              (f.dir / "frames.bin").string() + " -o " + (f.dir / "answer.bin").string() +
                              " https://claude.ai/api/organizations/o/PerformAction";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  const auto sent = kelp_adapters::claude_web::text_values(site_saw);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], "Write to [EMAIL_1]");
  std::ifstream in(f.dir / "answer.bin", std::ios::binary);
  const std::string answer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto got = kelp_adapters::claude_web::text_values(answer);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "You wrote: Write to alice@example.com");
}

// The desktop app's completion call with curl as the app: the prompt leaves with the address
// replaced, and the streamed reply comes back with it, event by event as the site sent them.
TEST(Listener, CurlsCompletionCallIsRestoredInItsStreamedReply) {
  ListenerFixture f;
  f.install_ca();
  std::string site_saw;
  f.reply([&](const kelp_testing::SeenRequest& q) {
    site_saw = q.body;
    return kelp_testing::Reply::chunked(200, {{"Content-Type", "text/event-stream"}})
        .chunk("event: completion\ndata: {\"type\":\"completion\",\"completion\":\"Sent to [EMAIL\",\"stop_reason\":null}\n\n")
        .chunk("event: completion\ndata: {\"type\":\"completion\",\"completion\":\"_1].\",\"stop_reason\":null}\n\n")
        .chunk("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n")
        .end_chunks();
  });
  f.start();
  const std::string command =
      "curl -sS -N --max-time 30 --proxy http://127.0.0.1:" + std::to_string(f.port) + " --cacert " +
      f.kelp_ca_file().string() + " -H 'Content-Type: application/json'" +
      " --data-binary '{\"prompt\":\"Write to alice@example.com\"}' -o " + (f.dir / "answer.txt").string() +
      " https://claude.ai/api/organizations/o/chat_conversations/c-1/completion";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  EXPECT_EQ(site_saw, R"({"prompt":"Write to [EMAIL_1]"})");
  std::ifstream in(f.dir / "answer.txt", std::ios::binary);
  const std::string answer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(answer.find("alice@example.com"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("EMAIL_1"), std::string::npos) << answer;
  EXPECT_NE(answer.find("event: message_stop"), std::string::npos) << answer;
}

// Each of these gets a clear answer or is closed, and the listener goes on serving the others.
TEST(Listener, BadInputIsAnsweredOrClosedAndOthersAreStillServed) {
  constexpr std::size_t kBig = 32u << 20;
  ListenerFixture f;
  ListenOptions options = echoing();
  options.serve = [](std::shared_ptr<Core>, std::string host, HttpRequest request) -> boost::asio::awaitable<HttpResponse> {
    if (request.target == "/big") co_return HttpResponse::whole(200, "text/plain", std::string(kBig, 'x'));
    co_return HttpResponse::whole(200, "text/plain", "host=" + host + " target=" + request.target);
  };
  options.server.write_timeout = std::chrono::milliseconds(300);
  f.install_ca();
  f.start(options);
  auto decrypted = [&](AppClient& app) {
    app.send(connect_head("claude.ai:443"));
    EXPECT_EQ(app.read_head(), kEstablished);
    return std::make_unique<AppTls>(app, f.kelp_ca_pem, "claude.ai", "claude.ai");
  };
  auto others_served = [&] {
    AppClient app(f.port);
    auto tls = decrypted(app);
    return tls->get("/small").ends_with("host=claude.ai target=/small");
  };
  // Reads what `stream` gives until it ends; false when that took the client's whole read limit,
  // that is when the listener never closed.
  auto closed_soon = [](auto& stream, std::string& got) {
    const auto from = std::chrono::steady_clock::now();
    got = read_all(stream);
    return std::chrono::steady_clock::now() - from < std::chrono::seconds(4);
  };

  // A client that never reads its answer is dropped once a piece waits past the write limit;
  // meanwhile the others are served.
  {
    AppClient stuck(f.port);
    auto tls = decrypted(stuck);
    asio::write(tls->stream, asio::buffer(std::string_view("GET /big HTTP/1.1\r\nHost: claude.ai\r\n\r\n")));
    EXPECT_TRUE(others_served());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::string got;
    EXPECT_TRUE(closed_soon(tls->stream, got));
    EXPECT_LT(got.size(), kBig);
  }

  struct Case {
    std::string name;
    std::string request;
    std::string answer_starts;
  };
  const Case cases[] = {
      {"Content-Length with Transfer-Encoding",
       "POST /x HTTP/1.1\r\nHost: claude.ai\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
      {"two Content-Lengths that differ", "POST /x HTTP/1.1\r\nHost: claude.ai\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    AppClient app(f.port);
    auto tls = decrypted(app);
    asio::write(tls->stream, asio::buffer(c.request));
    std::string got;
    EXPECT_TRUE(closed_soon(tls->stream, got)) << c.name;
    EXPECT_TRUE(got.starts_with(c.answer_starts)) << c.name << ": " << got;
    EXPECT_EQ(got.find("target="), std::string::npos) << c.name;  // never reached a route
    EXPECT_TRUE(others_served()) << c.name;
  }

  // Plain HTTP where the app should start TLS: closed with no HTTP answer.
  {
    AppClient app(f.port);
    app.send(connect_head("claude.ai:443"));
    ASSERT_EQ(app.read_head(), kEstablished);
    app.send("GET / HTTP/1.1\r\nHost: claude.ai\r\n\r\n");
    std::string got;
    EXPECT_TRUE(closed_soon(app.socket, got));
    EXPECT_FALSE(got.starts_with("HTTP/")) << got;
    EXPECT_TRUE(others_served());
  }
}

}  // namespace
}  // namespace kelp_proxy::listen
