#include "app/headless.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "net/test_support.h"
#include "proxy/core/activity_log.h"
#include "testing/free_port.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace kelp_app {
namespace {

using namespace std::chrono_literals;

using kelp_testing::free_port;

struct HeadlessFixture {
  kelp_testing::TempDir dir;
  kelp_config::Paths paths{dir / "config", dir / "data", dir / "policy.yaml"};
  kelp_testing::TestServer fake{[](const kelp_testing::SeenRequest& q) {
    const bool found = q.body.find("[EMAIL_1]") != std::string::npos;
    return kelp_testing::Reply::full(
        200, std::string(R"({"id":"m","type":"message","role":"assistant","content":[{"type":"text","text":")") +
                 (found ? "[EMAIL_1]" : "none") + R"("}]})",
        {{"Content-Type", "application/json"}});
  }};
  std::uint16_t port = free_port();
  // Never the default admin port: another suite's kelp-headless may hold it at the same time.
  std::uint16_t admin_port = [p = port] {
    std::uint16_t other = free_port();
    while (other == p) other = free_port();
    return other;
  }();

  void write_config(std::string_view extra = "vault:\n  key_storage: file\n") {
    std::filesystem::create_directories(paths.config_dir);
    std::ofstream(paths.settings_file()) << "proxy:\n  port: " << port << "\nadmin:\n  port: " << admin_port
                                         << "\nproviders:\n  anthropic:\n    upstream: "
                                         << fake.url("") << "\nnetwork:\n  outbound_proxy: none\n"
                                         << extra;
  }
};

TEST(Headless, ServesUntilStoppedThenLeavesEveryExchangeInTheLog) {
  HeadlessFixture f;
  f.write_config();
  std::ostringstream out;
  {
    auto kelp = Headless::start(f.paths, out);
    ASSERT_TRUE(kelp) << kelp.error();
    for (int i = 0; i < 500 && (*kelp)->address().empty(); ++i) std::this_thread::sleep_for(10ms);
    const std::string at = "127.0.0.1:" + std::to_string(f.port);
    ASSERT_EQ((*kelp)->address(), at);
    EXPECT_NE(out.str().find("Anthropic clients: base URL http://" + at + "/anthropic\n"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("OpenAI clients:    base URL http://" + at + "/openai/v1\n"), std::string::npos);

    auto client = kelp_net::ClientBuilder().no_proxy().build().value();
    for (int i = 0; i < 3; ++i) {
      kelp_net::Request q;
      q.method = "POST";
      q.url = "http://" + at + "/anthropic/v1/messages";
      q.headers = {{"content-type", "application/json"}};
      q.body = R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":"ann@example.com"}]})";
      kelp_net::Fetched got = kelp_net::run(kelp_net::fetch(client, q));
      EXPECT_EQ(got.status, 200);
      EXPECT_NE(got.body.find("ann@example.com"), std::string::npos) << got.body;
    }
    (*kelp)->stop();
    EXPECT_EQ((*kelp)->wait(), 0);
  }
  // The core is gone and its log written: a new reader finds every exchange.
  auto log = kelp_proxy::ActivityLog::open(f.paths.data_dir / "activity.db");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->list({}).value().size(), 3u);
  EXPECT_TRUE(std::filesystem::exists(f.paths.data_dir / "vault.key"));
}

TEST(Headless, APortInUseEndsTheRunWithCodeOne) {
  HeadlessFixture f;
  kelp_testing::TestServer taken([](const kelp_testing::SeenRequest&) { return kelp_testing::Reply::full(200, ""); });
  f.port = taken.port();
  f.write_config();
  std::ostringstream out;
  auto kelp = Headless::start(f.paths, out);
  ASSERT_TRUE(kelp);
  EXPECT_EQ((*kelp)->wait(), 1);
}

TEST(Headless, AKeychainThatCannotBeReachedStopsTheStartAndSaysHowToUseAFile) {
  HeadlessFixture f;
  f.write_config("");
  const char* was = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = was ? was : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (f.dir / "no-bus").string()).c_str(), 1);
  std::ostringstream out;
  auto kelp = Headless::start(f.paths, out);
  if (was) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_FALSE(kelp);
  EXPECT_TRUE(kelp.error().starts_with("The proxy could not start: vault: keychain: ")) << kelp.error();
  EXPECT_NE(kelp.error().find("set vault.key_storage to file in " + f.paths.settings_file().string()), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(f.paths.data_dir / "vault.key"));  // no silent fallback
}

TEST(Headless, BaseUrls) {
  EXPECT_EQ(base_urls("127.0.0.1:8787").anthropic, "http://127.0.0.1:8787/anthropic");
  EXPECT_EQ(base_urls("[::1]:9000").openai, "http://[::1]:9000/openai/v1");
}

}  // namespace
}  // namespace kelp_app
