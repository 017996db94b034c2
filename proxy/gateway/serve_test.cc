// The server task: what it binds, what it logs and what a failed bind leaves in the status.
#include "proxy/gateway/serve.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "proxy/gateway/gateway_test_support.h"
#include "testing/capture_log.h"

namespace kelp_proxy {
namespace {

using namespace test_support;
using kelp_testing::CaptureLog;

kelp_platform::IpAddress ip(std::string_view text) { return kelp_platform::IpAddress::parse(text).value(); }

TEST(Serve, TheListeningLineTheWarningAndTheHostCheckFollowTheAddress) {
  struct Case {
    const char* listen;
    bool allow_non_loopback;
    const char* shown;  // the address in the listening line, before ":{port}"
    bool warned;
    bool foreign_host_passes;
  };
  for (const Case& c : {Case{"127.0.0.1", false, "127.0.0.1", false, false},
                        Case{"::1", false, "[::1]", false, false},
                        Case{"0.0.0.0", true, "0.0.0.0", true, true}}) {
    SCOPED_TRACE(c.listen);
    CaptureLog log;
    Gateway g(provider, [&](kelp_config::Settings& s) {
      s.proxy.listen = ip(c.listen);
      s.proxy.allow_non_loopback = c.allow_non_loopback;
    });
    ASSERT_NE(g.port, 0);  // port 0 in the settings: the system chose this one
    EXPECT_EQ(log.count(std::string("proxy listening on http://") + c.shown + ":" + std::to_string(g.port)), 1u)
        << log.text();
    EXPECT_EQ(log.count(std::string("listening on ") + c.listen + ": other machines can reach this proxy"),
              c.warned ? 1u : 0u);
    // The Host values name the port the system chose.
    EXPECT_EQ(g.send("GET", "/healthz", {}, {{"Host", "localhost:" + std::to_string(g.port)}}).status, 200);
    EXPECT_EQ(g.send("HEAD", "/healthz", {}, {{"Host", "localhost:" + std::to_string(g.port)}}).body, "");
    EXPECT_EQ(g.send("GET", "/healthz", {}, {{"Host", "kelp.example:" + std::to_string(g.port)}}).status,
              c.foreign_host_passes ? 200 : 403);
  }
}

TEST(Serve, APortInUseIsShownInTheStatusAndNothingListens) {
  // A port someone else holds.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t taken = ntohs(a.sin_port);

  CoreFixture fixture;
  kelp_config::Settings s = CoreFixture::settings();
  s.proxy.port = taken;
  auto core = Core::start(fixture.paths, config_of(s), fixture.options());
  ASSERT_TRUE(core) << core.error().message();
  CaptureLog log;
  Runtime runtime(1, 1);
  std::promise<kelp::expected<void, std::string>> ended;
  boost::asio::co_spawn(runtime.executor(), serve(*core, {}),
                        [&](std::exception_ptr, kelp::expected<void, std::string> r) { ended.set_value(r); });
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto result = f.get();
  ::close(fd);
  ASSERT_FALSE(result);
  const std::string prefix = "Cannot listen on 127.0.0.1:" + std::to_string(taken) + ": ";
  EXPECT_TRUE(result.error().starts_with(prefix)) << result.error();
  EXPECT_GT(result.error().size(), prefix.size());  // the system's reason follows
  EXPECT_EQ((*core)->stats.snapshot().listen_error, result.error());
  EXPECT_EQ(log.count("proxy listening"), 0u);
}

}  // namespace
}  // namespace kelp_proxy
