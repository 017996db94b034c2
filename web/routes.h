#pragma once
// The hosts of the two chat websites and the two AI providers, and the sorting of one request to
// them into a route kind from its host, method and path. Pure functions without state: every
// thread may call them at any time. The desktop interception uses them to choose which tunnels it
// decrypts and how it routes each decrypted request; the browser decision sorts Claude website
// requests with the same rules.
//
// Every host comparison is made on the normalized form (see normalize_host). A host is a domain
// or below it when it equals the domain or ends with "." and the domain; one letter glued to the
// front ("xclaude.ai") is no subdomain.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelp_web::routes {

// The route of one request, with `writes` set for a record the client sends (POST, PUT, PATCH)
// rather than reads (GET, HEAD); `writes` is only ever set on ClaudeConversation and ClaudeSession.
struct RouteKind {
  enum Kind : std::uint8_t {
    AnthropicMessages,   // the Messages API on a host under Anthropic's domain
    OpenaiResponses,     // a POST to the Responses API on the OpenAI API host
    ClaudeChat,          // a Claude website call carrying the chat in length-prefixed frames
    ClaudeTitle,         // a Claude website POST asking for a conversation title
    ClaudeSidebar,       // a read of the Claude website's conversation list
    ClaudeConversation,  // a read or write of one Claude website conversation record
    ClaudeSession,       // a read or write of one code-session record on the Claude website
    Other,
  };
  Kind kind = Other;
  bool writes = false;

  friend bool operator==(const RouteKind&, const RouteKind&) = default;
};

// Surrounding Unicode white space removed, then every trailing ".", then A-Z lower-cased.
std::string normalize_host(std::string_view host);

// Whether `host` is one of `hosts` or below one of them. Entries that are empty once normalized
// never match.
bool listed(std::string_view host, std::span<const std::string> hosts);
bool listed(std::string_view host, std::span<const std::string_view> hosts);

// Whether the local certificate authority may issue for `host`: the Claude chat site's,
// Anthropic's, the ChatGPT site's or OpenAI's domain or a host below one of them, except OpenAI's
// sign-in host and everything below it. The authority's name constraints cover the same families.
bool ca_permits(std::string_view host);

bool claude_host(std::string_view host);     // the Claude chat site's domain or below it
bool anthropic_host(std::string_view host);  // Anthropic's domain or below it
bool openai_api_host(std::string_view host); // exactly the OpenAI API host

// The route of a request. `method` is compared case-sensitively with upper-case method names;
// `path` may carry a query, which never takes part; `hosts` is the list of intercepted hosts.
// A host off the list, or one the authority may not issue for, is always Other.
RouteKind route_kind(std::string_view host, std::string_view method, std::string_view path,
                     std::span<const std::string> hosts);
RouteKind route_kind(std::string_view host, std::string_view method, std::string_view path,
                     std::span<const std::string_view> hosts);

// The path (query cut) ends with "/chat_conversations" or "/chat_conversations_v2".
bool is_sidebar(std::string_view path);
// The path holds "/v1/code/sessions", does not end with "/watch" and holds no "/events". The
// query is not cut here: callers pass a path without one.
bool is_session_record(std::string_view path);

// The code-session id that follows "/v1/code/sessions" (leading slashes skipped, up to the next
// "/"); a piece of `path`.
std::optional<std::string_view> session_id(std::string_view path);
// The conversation id that follows "/chat_conversations/"; none when that part is empty, begins
// with "v2" or leads on to "/composer_notices" or "/events". A piece of `path`.
std::optional<std::string_view> conversation_record_id(std::string_view path);

}  // namespace kelp_web::routes
