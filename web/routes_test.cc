#include "web/routes.h"

#include <gtest/gtest.h>

#include <vector>

#include "config/hosts.h"
#include "config/settings.h"

namespace kelp_web::routes {
namespace {

using K = RouteKind;
namespace h = kelp_config;

const std::vector<std::string> kDefaults = kelp_config::default_interception_hosts();

std::string sub(std::string_view label, std::string_view domain) { return std::string(label) + "." + std::string(domain); }

TEST(Hosts, Normalize) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {" CLAUDE.AI. ", "claude.ai"},
      {"\u00a0\tClaude.Ai..\u2003", "claude.ai"},
      {"a. .", "a. "},  // the blank between the dots is no trailing blank
      {"ÄB.example", "Äb.example"},
      {" . .", ". "},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_host(c.in), c.want) << c.in;
}

TEST(Hosts, DomainTests) {
  struct Case {
    std::string host;
    bool permits, claude, anthropic, openai_api;
  };
  const Case cases[] = {
      {" CLAUDE.AI. ", true, true, false, false},
      {std::string(h::kClaudeAssetsHost), true, true, false, false},
      {"x" + std::string(h::kClaudeDomain), false, false, false, false},
      {std::string(h::kAnthropicApiHost) + ".", true, false, true, false},
      {"evil" + std::string(h::kAnthropicDomain), false, false, false, false},
      {sub("www", h::kChatGptDomain), true, false, false, false},
      {std::string(h::kOpenAiDomain), true, false, false, false},
      {" API.OPENAI.COM ", true, false, false, true},
      {sub("x", h::kOpenAiApiHost), true, false, false, false},
      {std::string(h::kOpenAiSignInHost), false, false, false, false},
      {sub("deep", h::kOpenAiSignInHost), false, false, false, false},
      {"xauth.openai.com", true, false, false, false},  // a sibling of the sign-in host
      {std::string(h::kExampleDomain), false, false, false, false},
      {"claude.ai.example.com", false, false, false, false},
      {"", false, false, false, false},
      {" . . ", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(ca_permits(c.host), c.permits);
    EXPECT_EQ(claude_host(c.host), c.claude);
    EXPECT_EQ(anthropic_host(c.host), c.anthropic);
    EXPECT_EQ(openai_api_host(c.host), c.openai_api);
  }
}

TEST(Hosts, Listed) {
  struct Case {
    std::string_view host;
    std::vector<std::string> hosts;
    bool want;
  };
  const Case cases[] = {
      {"www.chatgpt.com", kDefaults, true},
      {"api.openai.com", kDefaults, true},  // through OpenAI's domain
      {"CLAUDE.AI.", kDefaults, true},
      {"xclaude.ai", kDefaults, false},
      {"claude.ai", {" ", "..", " . "}, false},  // blank entries match nothing
      {"", {""}, false},
      {"claude.ai", {}, false},
      {"a.b.example", {" B.Example. "}, true},
      {"b.example", {"a.b.example"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(listed(c.host, c.hosts), c.want) << c.host;
  const std::string_view views[] = {h::kClaudeDomain};
  EXPECT_TRUE(listed("chat.claude.ai", views));
}

TEST(Routes, Kinds) {
  const std::string claude(h::kClaudeDomain), api(h::kAnthropicApiHost), openai_api(h::kOpenAiApiHost);
  const std::string conv = "/api/organizations/o1/chat_conversations/c-1";
  struct Case {
    std::string host;
    std::string_view method;
    std::string path;
    RouteKind want;
  };
  const Case cases[] = {
      {api, "POST", "/v1/messages", {K::AnthropicMessages}},
      {api, "POST", "/v1/messages?q", {K::AnthropicMessages}},
      {api, "GET", "/v1/messages/batches/x", {K::AnthropicMessages}},
      {api, "POST", "/v1/messagesX", {K::Other}},
      {api, "POST", "/v1/messagesX?/", {K::Other}},
      {std::string(h::kAnthropicDomain), "POST", "/v1/messages", {K::Other}},  // not on the default list
      {openai_api, "POST", "/v1/responses", {K::OpenaiResponses}},
      {openai_api, "POST", "/v1/responses/r1/cancel", {K::OpenaiResponses}},
      {openai_api, "GET", "/v1/responses", {K::Other}},
      {std::string(h::kOpenAiDomain), "POST", "/v1/responses", {K::Other}},
      {openai_api, "post", "/v1/responses", {K::Other}},  // methods come upper-case
      {std::string(h::kChatGptDomain), "POST", "/backend-api/conversation", {K::Other}},
      {"xclaude.ai", "POST", "/x/PerformAction", {K::Other}},
      {" CLAUDE.AI. ", "GET", "/x/PerformAction?a=b", {K::ClaudeChat}},
      {claude, "PUT", "/x/StreamTimeline", {K::ClaudeChat}},
      {claude, "POST", conv + "/generate_title_and_branch", {K::ClaudeTitle}},
      {claude, "GET", "/generate_title_and_branch", {K::Other}},
      {claude, "GET", "/api/organizations/o1/chat_conversations?limit=5", {K::ClaudeSidebar}},
      {claude, "HEAD", "/api/organizations/o1/chat_conversations_v2", {K::ClaudeSidebar}},
      {claude, "POST", "/api/organizations/o1/chat_conversations", {K::Other}},
      {claude, "GET", conv, {K::ClaudeConversation, false}},
      {claude, "HEAD", conv + "?tree=True", {K::ClaudeConversation, false}},
      {claude, "PATCH", conv, {K::ClaudeConversation, true}},
      {claude, "PUT", conv + "/x", {K::ClaudeConversation, true}},
      {claude, "DELETE", conv, {K::Other}},
      {claude, "GET", "/api/organizations/o1/chat_conversations/v2abc", {K::Other}},
      {claude, "GET", conv + "/events", {K::Other}},
      {claude, "GET", "/chat_conversations/v2/v1/code/sessions/s1", {K::ClaudeSession, false}},
      {claude, "POST", "/v1/code/sessions/s1", {K::ClaudeSession, true}},
      {claude, "GET", "/v1/code/sessions/s1/watch", {K::Other}},
      {claude, "GET", "/v1/code/sessions/s1/events/x", {K::Other}},
      {claude, "OPTIONS", "/v1/code/sessions/s1", {K::Other}},
      {"", "GET", "/v1/code/sessions/s1", {K::Other}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + std::string(c.method) + " " + c.path);
    EXPECT_EQ(route_kind(c.host, c.method, c.path, kDefaults), c.want);
  }
}

TEST(Routes, GatedByListAndAuthority) {
  const std::string signin(h::kOpenAiSignInHost);
  // Named explicitly, the sign-in host is still never decrypted.
  const std::vector<std::string> with_signin{signin};
  EXPECT_TRUE(listed(signin, with_signin));
  EXPECT_EQ(route_kind(signin, "POST", "/v1/messages", with_signin), RouteKind{});
  // A listed host the authority does not cover is never classified.
  const std::vector<std::string> other{"claude.ai.example.com"};
  EXPECT_EQ(route_kind("claude.ai.example.com", "POST", "/x/PerformAction", other), RouteKind{});
  // An empty list makes everything Other.
  EXPECT_EQ(route_kind("claude.ai", "POST", "/x/PerformAction", std::span<const std::string>{}), RouteKind{});
  // The browser decision passes the one site domain as its own list.
  const std::string_view site[] = {h::kClaudeDomain};
  EXPECT_EQ(route_kind(h::kClaudeDomain, "POST", "/x/PerformAction", site), RouteKind{RouteKind::ClaudeChat});
}

TEST(Routes, Ids) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> session, conversation;
  };
  const Case cases[] = {
      {"/v1/code/sessions/s1", "s1", std::nullopt},
      {"/v1/code/sessions//s1/x?y=/z", "s1", std::nullopt},
      {"/v1/code/sessionsABC/x", "ABC", std::nullopt},
      {"/v1/code/sessions", std::nullopt, std::nullopt},
      {"/v1/code/sessions///?x", std::nullopt, std::nullopt},
      {"/v1/code/sessions/v1/code/sessions/s2", std::nullopt, std::nullopt},
      {"/v1/code/sessions/s1/watch", "s1", std::nullopt},
      {"/a/chat_conversations/c1", std::nullopt, "c1"},
      {"/a/chat_conversations/c1/completion?x", std::nullopt, "c1"},
      {"/a/chat_conversations/c1?/events", std::nullopt, "c1"},
      {"/a/chat_conversations/", std::nullopt, std::nullopt},
      {"/a/chat_conversations//c1", std::nullopt, std::nullopt},
      {"/a/chat_conversations/v2", std::nullopt, std::nullopt},
      {"/a/chat_conversations/v2x", std::nullopt, std::nullopt},
      {"/a/chat_conversations/c1/composer_notices", std::nullopt, std::nullopt},
      {"/a/chat_conversations/c1/x/events", std::nullopt, std::nullopt},
      {"/a/chat_conversations/c1/chat_conversations/c2", std::nullopt, "c1"},
      {"/a/chat_conversations/v1/code/sessions/s9", "s9", "v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(session_id(c.path), c.session);
    EXPECT_EQ(conversation_record_id(c.path), c.conversation);
  }
  // The ids are pieces of the given path, not copies.
  const std::string_view path = "/a/chat_conversations/c1";
  EXPECT_EQ(conversation_record_id(path)->data(), path.data() + path.size() - 2);
}

TEST(Routes, PathTests) {
  EXPECT_TRUE(is_sidebar("/x/chat_conversations?y"));
  EXPECT_FALSE(is_sidebar("/x/chat_conversations/"));
  EXPECT_TRUE(is_session_record("/v1/code/sessions"));
  EXPECT_FALSE(is_session_record("/v1/code/sessions/s/events"));
  // The query is not cut by the path test itself.
  EXPECT_FALSE(is_session_record("/v1/code/sessions/s?w=/watch"));
  EXPECT_FALSE(is_session_record("/v1/code/sessions/s?e=/events"));
}

}  // namespace
}  // namespace kelp_web::routes
