#include "web/routes.h"

#include "config/hosts.h"
#include "text/unicode.h"

namespace kelp_web::routes {
namespace {

using namespace std::string_view_literals;

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The normalized host without its lower-casing: comparisons below ignore ASCII case instead, which
// gives the same answers without building a string per host and list entry.
std::string_view strip(std::string_view host) {
  host = kelp_text::unicode::trim(host);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// `host` (stripped) is `domain` (stripped, not empty) or ends with "." and `domain`.
bool under(std::string_view host, std::string_view domain) {
  if (host.size() == domain.size()) return iequal(host, domain);
  return host.size() > domain.size() && host[host.size() - domain.size() - 1] == '.' &&
         iequal(host.substr(host.size() - domain.size()), domain);
}

template <class Entry>
bool listed_stripped(std::string_view host, std::span<const Entry> hosts) {
  for (const Entry& entry : hosts) {
    const std::string_view e = strip(entry);
    if (!e.empty() && under(host, e)) return true;
  }
  return false;
}

bool permitted_stripped(std::string_view host) {
  if (under(host, kelp_config::kOpenAiDomain)) return !under(host, kelp_config::kOpenAiSignInHost);
  return under(host, kelp_config::kClaudeDomain) || under(host, kelp_config::kAnthropicDomain) ||
         under(host, kelp_config::kChatGptDomain);
}

std::string_view cut_query(std::string_view path) { return path.substr(0, path.find('?')); }

// The text after the first `marker`, up to its next occurrence (or the end); none without one.
std::optional<std::string_view> after_marker(std::string_view path, std::string_view marker) {
  const std::size_t at = path.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = path.substr(at + marker.size());
  return rest.substr(0, rest.find(marker));
}

bool is_read(std::string_view method) { return method == "GET"sv || method == "HEAD"sv; }
bool is_write(std::string_view method) { return method == "POST"sv || method == "PUT"sv || method == "PATCH"sv; }

// A record read or write of `kind`; any other method is Other.
RouteKind record(RouteKind::Kind kind, std::string_view method) {
  if (is_read(method)) return {kind, false};
  if (is_write(method)) return {kind, true};
  return {};
}

// "/v1/messages" itself or anything below it.
bool is_api_path(std::string_view path, std::string_view base) {
  return path.starts_with(base) && (path.size() == base.size() || path[base.size()] == '/');
}

template <class Entry>
RouteKind classify(std::string_view raw_host, std::string_view method, std::string_view raw_path,
                   std::span<const Entry> hosts) {
  const std::string_view host = strip(raw_host);
  const std::string_view path = cut_query(raw_path);
  if (!listed_stripped(host, hosts) || !permitted_stripped(host)) return {};
  if (under(host, kelp_config::kAnthropicDomain) && is_api_path(path, "/v1/messages"))
    return {RouteKind::AnthropicMessages};
  if (iequal(host, kelp_config::kOpenAiApiHost) && method == "POST"sv && is_api_path(path, "/v1/responses"))
    return {RouteKind::OpenaiResponses};
  if (!under(host, kelp_config::kClaudeDomain)) return {};
  if (path.ends_with("/PerformAction") || path.ends_with("/StreamTimeline")) return {RouteKind::ClaudeChat};
  if (method == "POST"sv && path.ends_with("/generate_title_and_branch")) return {RouteKind::ClaudeTitle};
  if (is_read(method) && is_sidebar(path)) return {RouteKind::ClaudeSidebar};
  if (conversation_record_id(path)) return record(RouteKind::ClaudeConversation, method);
  if (is_session_record(path)) return record(RouteKind::ClaudeSession, method);
  return {};
}

}  // namespace

std::string normalize_host(std::string_view host) {
  std::string out(strip(host));
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool listed(std::string_view host, std::span<const std::string> hosts) { return listed_stripped(strip(host), hosts); }
bool listed(std::string_view host, std::span<const std::string_view> hosts) {
  return listed_stripped(strip(host), hosts);
}

bool ca_permits(std::string_view host) { return permitted_stripped(strip(host)); }

bool claude_host(std::string_view host) { return under(strip(host), kelp_config::kClaudeDomain); }
bool anthropic_host(std::string_view host) { return under(strip(host), kelp_config::kAnthropicDomain); }
bool openai_api_host(std::string_view host) { return iequal(strip(host), kelp_config::kOpenAiApiHost); }

RouteKind route_kind(std::string_view host, std::string_view method, std::string_view path,
                     std::span<const std::string> hosts) {
  return classify(host, method, path, hosts);
}
RouteKind route_kind(std::string_view host, std::string_view method, std::string_view path,
                     std::span<const std::string_view> hosts) {
  return classify(host, method, path, hosts);
}

bool is_sidebar(std::string_view path) {
  path = cut_query(path);
  return path.ends_with("/chat_conversations") || path.ends_with("/chat_conversations_v2");
}

bool is_session_record(std::string_view path) {
  return path.find("/v1/code/sessions") != std::string_view::npos && !path.ends_with("/watch") &&
         path.find("/events") == std::string_view::npos;
}

std::optional<std::string_view> session_id(std::string_view path) {
  std::optional<std::string_view> rest = after_marker(cut_query(path), "/v1/code/sessions");
  if (!rest) return std::nullopt;
  const std::size_t start = rest->find_first_not_of('/');
  if (start == std::string_view::npos) return std::nullopt;
  const std::string_view id = rest->substr(start);
  return id.substr(0, id.find('/'));
}

std::optional<std::string_view> conversation_record_id(std::string_view path) {
  std::optional<std::string_view> rest = after_marker(cut_query(path), "/chat_conversations/");
  if (!rest || rest->empty() || rest->starts_with("v2") || rest->find("/composer_notices") != std::string_view::npos ||
      rest->find("/events") != std::string_view::npos)
    return std::nullopt;
  const std::string_view id = rest->substr(0, rest->find('/'));
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace kelp_web::routes
