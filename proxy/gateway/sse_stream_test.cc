#include "proxy/gateway/sse_stream.h"

#include <gtest/gtest.h>

#include "adapters/adapter.h"
#include "net/test_support.h"
#include "proxy/core/core.h"
#include "proxy/core/core_test_fixture.h"
#include "proxy/http/body_testing.h"
#include "testing/capture_log.h"

namespace kelp_proxy::handler {
namespace {

using kelp_engine::ScopeId;

using kelp_proxy::testing::Scripted;

struct Pulled {
  std::vector<std::string> chunks;
  std::optional<std::string> error;
};

Pulled pull_all(BodyStream& body) {
  return kelp_net::run([&]() -> boost::asio::awaitable<Pulled> {
    Pulled p;
    for (;;) {
      auto piece = co_await body.next();
      if (!piece) {
        p.error = piece.error();
        co_return p;
      }
      if (!*piece) co_return p;
      p.chunks.push_back(**piece);
    }
  }());
}

struct StreamFixture : test_support::CoreFixture {
  std::shared_ptr<Core> core = start();
  ScopeId scope = ScopeId::profile("default");

  StreamFixture() {
    // "[EMAIL_1]" stands for ann@example.com in the default scope.
    auto r = core->engine->redact_text(scope, "ann@example.com");
    EXPECT_EQ(r.value().text, "[EMAIL_1]");
  }

  std::unique_ptr<BodyStream> stream(const kelp_adapters::Adapter& adapter, std::vector<std::string> pieces,
                                     std::optional<std::string> error = std::nullopt, bool bind_id = false) {
    StreamDone done(core, scope, ActivityRecord::make("openai", std::string(adapter.name()), "redact", now), bind_id);
    return rewrite_sse(std::make_unique<Scripted>(std::move(pieces), std::move(error)),
                       adapter.stream_rewriter({scope, core->engine, true}), std::move(done));
  }
  std::vector<ActivityRecord> rows() { return core->activity.list({}).value(); }
};

const kelp_adapters::Adapter& kChatRoute = kelp_adapters::route(true, "v1/chat/completions");
const kelp_adapters::Adapter& kResponsesRoute = kelp_adapters::route(true, "v1/responses");

std::string chat(std::string_view content) {
  return R"(data: {"choices":[{"index":0,"delta":{"content":")" + std::string(content) + R"("}}]})" "\n\n";
}

TEST(RewriteSse, AChunkEndingInsideAnEventSendsNothingUntilTheEventIsWhole) {
  StreamFixture f;
  const std::string e1 = chat("to [EMAIL_1]");
  auto body = f.stream(kChatRoute, {e1.substr(0, 10), e1.substr(10), chat("!")});
  Pulled p = pull_all(*body);
  EXPECT_FALSE(p.error);
  ASSERT_EQ(p.chunks.size(), 2u);  // nothing for the first, incomplete piece
  EXPECT_NE(p.chunks[0].find("to ann@example.com"), std::string::npos) << p.chunks[0];
  const auto rows = f.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].restored, 1u);
  EXPECT_EQ(rows[0].error, std::nullopt);
}

// The upstream ended inside its last event: the client gets the finished events only, as it
// would reading the provider directly, never a cut event made to look whole.
TEST(RewriteSse, ALastEventWithoutItsBlankLineIsLeftOut) {
  StreamFixture f;
  std::string last = chat("[EMAIL_1]");
  last.resize(last.size() - 2);
  auto body = f.stream(kChatRoute, {chat("hi "), last});
  Pulled p = pull_all(*body);
  EXPECT_FALSE(p.error);
  std::string all;
  for (const std::string& c : p.chunks) all += c;
  EXPECT_NE(all.find("hi "), std::string::npos) << all;
  EXPECT_EQ(all.find("ann@example.com"), std::string::npos) << all;
  EXPECT_EQ(all.find("EMAIL_1"), std::string::npos) << all;
}

TEST(RewriteSse, APlaceholderSplitOverEventsIsRestoredWholeInOrder) {
  StreamFixture f;
  auto body = f.stream(kChatRoute, {chat("a [EM") + chat("AI"), chat("L_1] b")});
  Pulled p = pull_all(*body);
  std::string all;
  for (const std::string& c : p.chunks) all += c;
  EXPECT_NE(all.find("ann@example.com b"), std::string::npos) << all;
  EXPECT_EQ(all.find("[EM"), std::string::npos) << all;
}

// The held text reaches the client, and the body still ends as broken after it: a client that
// saw a normal end would take the cut answer for a whole one.
TEST(RewriteSse, AnUpstreamBreakFlushesHeldTextThenBreaksTheBodyOff) {
  StreamFixture f;
  kelp_testing::CaptureLog log;
  auto body = f.stream(kChatRoute, {chat("x [EMA")}, "connection reset");
  Pulled p = pull_all(*body);
  EXPECT_EQ(p.error, "connection reset");
  ASSERT_FALSE(p.chunks.empty());
  EXPECT_NE(p.chunks.back().find("[EMA"), std::string::npos);
  const auto rows = f.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].outcome, Outcome::error);
  EXPECT_EQ(rows[0].error, "upstream_cut");
  EXPECT_EQ(log.count("warning upstream stream failed error=\"connection reset\""), 1u);
}

TEST(RewriteSse, AnUpstreamBreakWithNothingHeldBreaksTheBodyOff) {
  StreamFixture f;
  auto body = f.stream(kChatRoute, {chat("x")}, "connection reset");
  Pulled p = pull_all(*body);
  EXPECT_EQ(p.error, "connection reset");
  EXPECT_EQ(f.rows().at(0).error, "upstream_cut");
}

TEST(RewriteSse, DroppedBeforeTheEndIsOneClientClosedRow) {
  StreamFixture f;
  {
    auto body = f.stream(kChatRoute, {chat("[EMAIL_1]"), chat("more")});
    kelp_net::run([&]() -> boost::asio::awaitable<void> { (void)co_await body->next(); }());
  }
  const auto rows = f.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].error, "client_closed");
  EXPECT_EQ(rows[0].outcome, Outcome::sent);
  EXPECT_EQ(rows[0].restored, 0u);  // the rewriter's counts are not taken at a drop
}

TEST(RewriteSse, TheResponseIdIsBoundToTheScopeBeforeTheRecord) {
  StreamFixture f;
  auto body = f.stream(kResponsesRoute,
                       {"event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_9\"}}\n\n"},
                       std::nullopt, true);
  pull_all(*body);
  auto bound = f.core->vault->bound_scope("resp_9");
  ASSERT_TRUE(bound);
  EXPECT_EQ(*bound, f.scope);
}

}  // namespace
}  // namespace kelp_proxy::handler
