#include "proxy/core/web_host.h"

#include <gtest/gtest.h>

#include "proxy/core/core.h"
#include "proxy/core/core_test_fixture.h"
#include "text/base64.h"
#include "vault/managed.h"
#include "web/decide.h"
#include "web/documents.h"
#include "web/session.h"
#include "web/test_host.h"

namespace kelp_proxy::web {
namespace {

using test_support::config_of;
using test_support::CoreFixture;

TEST(CoreHost, RecordsCarryItsChannelAndEveryFieldTheActivityHad) {
  CoreFixture f;
  auto core = f.start();
  ASSERT_TRUE(core);
  for (Channel channel : {Channel::extension, Channel::desktop}) {
    CoreHost host(core, channel);
    kelp_web::settings::Activity a = kelp_web::settings::Activity::make("claude.ai", "web_document", "redact");
    a.error = "no_draft";
    a.redacted = {{"EMAIL", 2}};
    a.restored = 3;
    a.unknown_events = 4;
    a.unsupported_parts = 5;
    a.documents = 1;
    a.document_pages = 7;
    a.upstream_status = 429;
    a.outcome = Outcome::blocked;
    host.record(a);
    const auto rows = core->activity.list({}).value();
    ASSERT_FALSE(rows.empty());
    const ActivityRecord& r = rows.front();
    EXPECT_EQ(r.channel, channel);
    EXPECT_EQ(r.provider, "claude.ai");
    EXPECT_EQ(r.route, "web_document");
    EXPECT_EQ(r.mode, "redact");
    EXPECT_EQ(r.error, "no_draft");
    EXPECT_EQ(r.redacted, (KindCounts{{"EMAIL", 2}}));
    EXPECT_EQ(r.restored, 3u);
    EXPECT_EQ(r.unknown_events, 4u);
    EXPECT_EQ(r.unsupported_parts, 5u);
    EXPECT_EQ(r.documents, 1u);
    EXPECT_EQ(r.document_pages, 7u);
    EXPECT_EQ(r.upstream_status, 429);
    EXPECT_EQ(r.outcome, Outcome::blocked);
    EXPECT_FALSE(r.model);
    EXPECT_EQ(r.unknown_placeholders, 0u);
    EXPECT_EQ(r.added_ms, 0);
  }
}

TEST(CoreHost, SettingsFollowTheConfigurationInForceAndThePauseFlag) {
  CoreFixture f;
  auto core = f.start();
  ASSERT_TRUE(core);
  CoreHost host(core, Channel::extension);
  EXPECT_EQ(host.settings()->mode, kelp_config::Mode::redact);
  kelp_config::Settings s = CoreFixture::settings();
  s.behavior.mode = kelp_config::Mode::audit;
  s.web.chatgpt_com = false;
  ASSERT_TRUE(core->apply(config_of(s)));
  EXPECT_EQ(host.settings()->mode, kelp_config::Mode::audit);
  EXPECT_FALSE(host.settings()->chatgpt_site);

  EXPECT_TRUE(host.is_running());
  core->set_running(false);
  EXPECT_FALSE(host.is_running());
}

TEST(CoreHost, ScopesAndEngineAreTheCoresOwn) {
  CoreFixture f;
  auto core = f.start();
  ASSERT_TRUE(core);
  CoreHost host(core, Channel::extension);
  EXPECT_EQ(host.engine().get(), core->engine.get());
  const kelp_engine::ScopeId scope = host.scopes().conversation_scope("abc");
  EXPECT_EQ(scope, core->vault->conversation_scope("abc"));
  auto redacted = host.engine()->redact_text(scope, "mail alice@example.com");
  ASSERT_TRUE(redacted);
  auto kind = kelp_engine::EntityKind::make("EMAIL");
  ASSERT_TRUE(kind);
  EXPECT_EQ(host.scopes().lookup(scope, *kind, 1).value(), "alice@example.com");
  EXPECT_EQ(host.scopes().lookup(scope, *kind, 2).value(), std::nullopt);

  ASSERT_TRUE(host.scopes().bind_scope("chatgpt:x", scope));
  EXPECT_EQ(host.scopes().bound_scope("chatgpt:x").value(), scope);
  EXPECT_EQ(host.scopes().bound_scope("chatgpt:y").value(), std::nullopt);
  EXPECT_TRUE(host.scopes().adopt(scope, host.scopes().conversation_scope("other")).value());
}

TEST(CoreHost, AChatgptSendIsRedactedRestoredAndLoggedOnceAsTheExtension) {
  CoreFixture f;
  auto core = f.start();
  ASSERT_TRUE(core);
  CoreHost host(core, Channel::extension);
  kelp_web::documents::Drafts drafts;
  kelp_web::session::Sessions sessions;
  kelp_web::decide::WebRequest request{"chatgpt.com", "POST", "/backend-api/conversation"};
  request.body = kelp_text::base64::encode(
      R"({"messages":[{"author":{"role":"user"},"content":{"content_type":"text","parts":["mail alice@example.com"]}}]})");
  auto [decision, session] = kelp_web::decide::decide(host, request, drafts);
  ASSERT_EQ(decision.action, kelp_web::decide::Action::Rewrite);
  EXPECT_EQ(decision.redacted, 1u);
  ASSERT_TRUE(session);
  auto inserted = sessions.insert(host, std::move(*session));
  ASSERT_TRUE(inserted);
  decision.ticket = inserted->ticket;
  EXPECT_EQ(decision.ticket->size(), 32u);
  const std::string sent = kelp_text::base64::decode(*decision.body).value();
  EXPECT_EQ(sent.find("alice@example.com"), std::string::npos);

  const std::string reply = kelp_web::testing::chatgpt_reply_saying("Hi [EMAIL_1]");
  auto taken = sessions.take(*decision.ticket);
  ASSERT_TRUE(taken);
  kelp_web::session::WebChunk chunk{*decision.ticket, kelp_text::base64::encode(reply), true, 200, "text/event-stream"};
  const std::string back = kelp_web::session::respond(host, *taken, chunk, reply);
  EXPECT_NE(back.find("alice@example.com"), std::string::npos) << back;
  (void)kelp_web::session::finish(host, std::move(*taken));

  const auto rows = core->activity.list({}).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].channel, Channel::extension);
  EXPECT_EQ(rows[0].route, "web_chatgpt_send");
  EXPECT_EQ(rows[0].provider, "chatgpt.com");
  EXPECT_EQ(rows[0].redacted, (KindCounts{{"EMAIL", 1}}));
  const std::string csv = core->activity.csv({}).value();
  EXPECT_NE(csv.find("extension"), std::string::npos);
  EXPECT_NE(csv.find("web_chatgpt_send"), std::string::npos);
}

TEST(MonoMs, NeverGoesBack) {
  const std::uint64_t a = mono_ms();
  const std::uint64_t b = mono_ms();
  EXPECT_LE(a, b);
}

}  // namespace
}  // namespace kelp_proxy::web
