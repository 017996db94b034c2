#include "proxy/listen/api_route.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "proxy/listen/forward.h"
#include "proxy/listen/listen_testing.h"

namespace kelp_proxy::listen {
namespace {

namespace bj = boost::json;
using handler::Provider;
using kelp_testing::Reply;
using kelp_testing::SeenRequest;
using testing::body_of;
using testing::capture_files;
using testing::request_of;
using testing::rows;

constexpr std::string_view kValue = "ann@example.com";

std::string messages_body() {
  return R"({"model":"claude-test","max_tokens":10,"messages":[{"role":"user","content":"Write to ann@example.com"}]})";
}
std::string responses_body() { return R"({"model":"gpt-test","input":"Write to ann@example.com"})"; }

// The placeholder the provider got, echoed in the answer's text in each API's shape.
Reply provider_echo(const SeenRequest& q) {
  std::string placeholder = "none";
  if (auto at = q.body.find("[EMAIL_"); at != std::string::npos)
    placeholder = q.body.substr(at, q.body.find(']', at) + 1 - at);
  const std::string text = "Sent to " + placeholder;
  bj::object o;
  if (q.target.starts_with("/v1/messages")) {
    o = {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-test"},
         {"content", bj::array{{{"type", "text"}, {"text", text}}}}};
  } else {
    o = {{"id", "resp_1"}, {"object", "response"}, {"model", "gpt-test"},
         {"output", bj::array{{{"type", "message"}, {"role", "assistant"},
                               {"content", bj::array{{{"type", "output_text"}, {"text", text}}}}}}}};
  }
  return Reply::full(200, bj::serialize(o), {{"Content-Type", "application/json"}});
}

struct ApiRouteTest : ::testing::Test, testing::SiteFixture {
  std::shared_ptr<Core> core;
  ApiRouteTest() { reply(provider_echo); }

  void start_with(bool capture, bool anthropic_on = true, bool openai_on = true, std::uint32_t max_body_mb = 32) {
    kelp_config::Settings s = site_settings(capture);
    s.providers.anthropic.enabled = anthropic_on;
    s.providers.openai.enabled = openai_on;
    s.providers.openai.upstream = "https://openai-upstream.invalid";
    s.proxy.max_body_mb = max_body_mb;
    core = start(s);
  }
  HttpResponse messages(std::string body = messages_body()) {
    return kelp_net::run(api_route(request_of("POST", "/v1/messages", {{"content-type", "application/json"}}, body),
                                   "api.anthropic.com", core, Provider::anthropic, std::nullopt, false,
                                   Channel::desktop));
  }
  HttpResponse responses(std::string target) {
    return kelp_net::run(api_route(
        request_of("POST", std::move(target), {{"content-type", "application/json"}}, responses_body()),
        "api.openai.com", core, Provider::openai, "https://api.openai.com", true, Channel::desktop));
  }
};

TEST_F(ApiRouteTest, OpenAiResponsesGoBackToTheConnectHostEvenWhenSwitchedOff) {
  start_with(false, true, false);
  HttpResponse r = responses("/v1/responses?trace=1");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(body_of(r).body.find(kValue), std::string::npos);  // restored
  ASSERT_EQ(site.seen().size(), 1u);
  EXPECT_EQ(site.seen()[0].target, "/v1/responses?trace=1");
  EXPECT_EQ(site.seen()[0].body.find(kValue), std::string::npos);  // redacted
  EXPECT_EQ(router.targets(), std::vector<std::string>{"api.openai.com:443"});
  const auto logged = rows(*core, 1);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].channel, Channel::desktop);
  EXPECT_EQ(logged[0].provider, "openai");
  EXPECT_EQ(logged[0].route, "openai_responses");
  EXPECT_EQ(logged[0].redacted.at("EMAIL"), 1u);
  EXPECT_TRUE(capture_files(captures()).empty());
}

TEST_F(ApiRouteTest, AnthropicFollowsItsSettings) {
  start_with(false);
  HttpResponse ok = messages();
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(body_of(ok).body.find(kValue), std::string::npos);
  EXPECT_EQ(router.targets(), std::vector<std::string>{"api.anthropic.com:443"});

  kelp_config::Settings off = site_settings(false);
  off.providers.anthropic.enabled = false;
  ASSERT_TRUE(core->apply(test_support::config_of(off)));
  HttpResponse refused = messages();
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(site.seen().size(), 1u);
  const auto logged = rows(*core, 2);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].error, "provider_disabled");
  EXPECT_EQ(logged[0].channel, Channel::desktop);
  const auto files = capture_files(captures());  // capture off: the refusal is an error file
  ASSERT_EQ(files.size(), 1u);
  const bj::value error = bj::parse(kelp_testing::read_file(files[0]));
  EXPECT_EQ(error.at("status"), 403);
  EXPECT_EQ(error.at("path").as_string(), "/v1/messages");
}

TEST_F(ApiRouteTest, PausedIsRefusedAndCountedOnBothDesktopRoads) {
  start_with(false);
  core->set_running(false);
  HttpResponse api = messages();
  EXPECT_EQ(api.status, 503);
  EXPECT_NE(body_of(api).body.find("Kelp is paused."), std::string::npos);
  auto site_refusal = refuse_gated(*core, "claude_chat");
  ASSERT_TRUE(site_refusal);
  EXPECT_EQ(site_refusal->status, 503);
  EXPECT_EQ(std::get<std::string>(site_refusal->body), kPaused);
  EXPECT_TRUE(site.seen().empty());

  const auto logged = rows(*core, 2);
  ASSERT_EQ(logged.size(), 2u);
  for (const ActivityRecord& r : logged) {
    EXPECT_EQ(r.outcome, Outcome::blocked);
    EXPECT_EQ(r.error, "proxy_paused");
    EXPECT_EQ(r.channel, Channel::desktop);
  }
  EXPECT_EQ(logged[0].provider, kClaudeSite);
  EXPECT_EQ(capture_files(captures()).size(), 1u);  // the API's 503, as an error file

  core->set_running(true);
  EXPECT_FALSE(refuse_gated(*core, "claude_chat"));
}

TEST_F(ApiRouteTest, ABodyOverTheLimitIsRefusedBeforeTheRoad) {
  start_with(false, true, true, 1);
  std::string big = R"({"model":"claude-test","max_tokens":10,"messages":[{"role":"user","content":")";
  big += std::string(1'048'577 - big.size() - 4, 'a');
  big += "\"}]}";
  ASSERT_EQ(big.size(), 1'048'577u);
  HttpResponse r = messages(big);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(std::get<std::string>(r.body), kTooLarge);
  EXPECT_TRUE(site.seen().empty());
  EXPECT_TRUE(rows(*core, 0).empty());
}

TEST_F(ApiRouteTest, ACaptureHoldsWhatTheAppSentAndReceived) {
  start_with(true);
  HttpResponse r = messages();
  EXPECT_EQ(r.status, 200);
  (void)body_of(r);
  r = {};
  const auto files = capture_files(captures());
  ASSERT_EQ(files.size(), 1u);
  const bj::value x = bj::parse(kelp_testing::read_file(files[0]));
  EXPECT_NE(std::string(x.at("request").at("text").as_string()).find(kValue), std::string::npos);
  EXPECT_NE(std::string(x.at("response").at("text").as_string()).find(kValue), std::string::npos);
  EXPECT_EQ(x.at("path").as_string(), "/v1/messages");
}

TEST_F(ApiRouteTest, NoteSignalWritesOnlyWhatIsWorthARecord) {
  start_with(false);
  struct Case {
    const char* name;
    Outcome outcome;
    KindCounts redacted;
    std::uint64_t restored;
    std::optional<std::string_view> code;
    bool recorded;
  } const cases[] = {
      {"nothing happened", Outcome::sent, {}, 0, std::nullopt, false},
      {"all-zero counts", Outcome::sent, {{"EMAIL", 0}}, 0, std::nullopt, false},
      {"audited", Outcome::audited, {}, 0, std::nullopt, false},
      {"rate limited", Outcome::rate_limited, {}, 0, std::nullopt, true},
      {"one redacted", Outcome::sent, {{"EMAIL", 1}}, 0, std::nullopt, true},
      {"one restored", Outcome::passed, {}, 1, std::nullopt, true},
      {"a code", Outcome::sent, {}, 0, "redaction_failed", true},
  };
  std::size_t want = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    note_signal(*core, "claude_chat", kelp_config::Mode::redact, c.outcome, c.redacted, c.restored, 200, c.code);
    want += c.recorded;
    const auto logged = rows(*core, want);
    ASSERT_EQ(logged.size(), want);
    if (c.recorded) {
      EXPECT_EQ(logged[0].provider, kClaudeSite);
      EXPECT_EQ(logged[0].channel, Channel::desktop);
      EXPECT_EQ(logged[0].mode, "redact");
      EXPECT_EQ(logged[0].upstream_status, 200);
    }
  }
}

}  // namespace
}  // namespace kelp_proxy::listen
