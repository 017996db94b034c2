// The provider check through the real gateway to a loopback fake provider.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <set>

#include "net/test_support.h"
#include "proxy/admin/admin_service.h"
#include "proxy/gateway/gateway_test_support.h"
#include "testing/free_port.h"
#include "testing/processes.h"

namespace kelp_proxy::admin {
namespace {

using namespace kelp_proxy::test_support;
using kelp_testing::Reply;
using kelp_testing::SeenRequest;

// A gateway on a port of its own choosing in the settings, as the check reads the port the core
// started with.
Gateway gateway(kelp_testing::Handler provider_fake) {
  const std::uint16_t port = kelp_testing::free_port();
  return Gateway(std::move(provider_fake), [port](kelp_config::Settings& s) { s.proxy.port = port; });
}

Answer<VerifyResult> check(const Gateway& g, std::string provider, std::optional<std::string> model = std::nullopt) {
  AdminService admin(g.core);
  return kelp_net::run(admin.verify({std::move(provider), "sk-test", std::move(model)}));
}

TEST(ProviderCheck, TheRoundTripRedactsAndRestores) {
  std::vector<SeenRequest> seen;
  std::mutex mu;
  Gateway g = gateway([&](const SeenRequest& q) {
    std::lock_guard lock(mu);
    seen.push_back(q);
    return provider(q);
  });
  for (const char* p : {"anthropic", "openai"}) {
    auto r = check(g, p);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->ok) << r->message;
    EXPECT_EQ(r->provider, p);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->message, "Request redacted, reply restored.");
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("x-api-key"), "sk-test");
  EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
  EXPECT_NE(seen[0].body.find("\"model\":\"claude-haiku-5-5\",\"max_tokens\":64"), std::string::npos) << seen[0].body;
  EXPECT_EQ(seen[1].header("authorization"), "Bearer sk-test");
  EXPECT_NE(seen[1].body.find("\"model\":\"gpt-4o-mini\""), std::string::npos);
  for (const SeenRequest& q : seen) {
    EXPECT_EQ(q.body.find("@example.com"), std::string::npos) << q.body;  // the provider saw a placeholder
    EXPECT_NE(q.body.find("Reply with exactly this text and nothing else: [EMAIL_"), std::string::npos) << q.body;
  }
}

TEST(ProviderCheck, FailuresAreAnsweredAsResults) {
  Gateway g = gateway([](const SeenRequest& q) {
    if (q.body.find("\"model\":\"bad-key\"") != std::string::npos)
      return Reply::full(401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
                         {{"Content-Type", "application/json"}});
    if (q.body.find("\"model\":\"plain-error\"") != std::string::npos)
      return Reply::full(500, "upstream fell over", {{"Content-Type", "text/plain"}});
    // The address only in capitals: not the address.
    return Reply::full(200, R"({"id":"msg","type":"message","role":"assistant","content":[{"type":"text","text":"VERIFY"}]})",
                       {{"Content-Type", "application/json"}});
  });
  auto r = check(g, "anthropic", "bad-key");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->message, "The API answered 401. invalid x-api-key");

  r = check(g, "anthropic", "plain-error");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->message, "The API answered 500.");

  r = check(g, "anthropic", "other");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->message, "The reply didn't contain the test address; the model may have changed it.");

  g.core->set_running(false);
  r = check(g, "openai");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->message, "The API answered 503. Kelp is paused.");

  auto unknown = check(g, "Anthropic");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), AdminError::Kind::bad_request);
  EXPECT_EQ(unknown.error().message(), "unknown provider \"Anthropic\"");
}

TEST(ProviderCheck, NothingListeningLeavesTheStatusEmpty) {
  CoreFixture f;
  kelp_config::Settings s = CoreFixture::settings();
  s.proxy.port = kelp_testing::free_port();
  auto core = f.start(s);
  ASSERT_TRUE(core);
  AdminService admin(core);
  auto r = kelp_net::run(admin.verify({"openai", "k", std::nullopt}));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_FALSE(r->status);
  EXPECT_EQ(r->message.rfind("Could not reach the proxy: ", 0), 0u) << r->message;
  EXPECT_EQ(to_json(*r).at("status"), nullptr);
  EXPECT_TRUE(to_json(*r).at("latency_ms").is_uint64() || to_json(*r).at("latency_ms").is_int64());
}

// When the gateway could not bind its port, a program of another account may hold it: the check
// never sends it the key. The stand-in listens as another account (root makes one by dropping to
// the id of nobody in a child), answers every request it gets and writes down what came.
TEST(ProviderCheck, AListenerOfAnotherAccountIsNotSentTheKey) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another account takes root to make";
  const std::uint16_t port = kelp_testing::free_port();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t other = kelp_testing::fork_child([&] {
    ::close(fds[0]);
    // The thread's own credentials (the child has no other thread): a socket of user 65534.
    if (::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 || ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) ::_exit(2);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 8) != 0) ::_exit(3);
    kelp_testing::write_line(fds[1], "ready");
    for (;;) {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) continue;
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      if (!got.empty()) {
        kelp_testing::write_line(fds[1], "got " + got.substr(0, got.find("\r\n\r\n")));
        const std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        if (::write(c, answer.data(), answer.size()) < 0) ::_exit(4);
      }
      ::close(c);
    }
  });
  ::close(fds[1]);
  std::string heard;
  char buf[4096];
  while (heard.find('\n') == std::string::npos) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    heard.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(heard, "ready\n");

  CoreFixture f;
  kelp_config::Settings s = CoreFixture::settings();
  s.proxy.port = port;
  auto core = f.start(s);
  ASSERT_TRUE(core);
  AdminService admin(core);
  auto r = kelp_net::run(admin.verify({"anthropic", "sk-secret-key", std::nullopt}));
  ::kill(other, SIGKILL);
  kelp_testing::wait_child(other);
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) heard.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(heard, "ready\n");  // not one request came
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_FALSE(r->status);
  EXPECT_EQ(r->message, "Could not reach the proxy: 127.0.0.1:" + std::to_string(port) +
                            " is held by a program of another account, not Kelp; the key was not sent.");
}

}  // namespace
}  // namespace kelp_proxy::admin
