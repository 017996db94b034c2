#pragma once
// The outside services' domains and hosts, each spelt once. Everything else names them through
// these constants: the default interception list, the providers' default upstreams, the local
// certificate authority's permitted names, the chat sites' identifiers in the browser records
// and the activity log's provider texts.
#include <string_view>

namespace kelp_config {

namespace detail {
inline constexpr std::string_view kHttps = "https://";
}

// The registrable domain of the Claude chat website; also the site identifier of the Claude
// website in the browser records and the provider text of its activity records.
inline constexpr std::string_view kClaudeDomain = "claude.ai";
// The host below the Claude chat site's domain that serves the site's static files.
inline constexpr std::string_view kClaudeAssetsHost = "assets.claude.ai";
// Anthropic's registrable domain.
inline constexpr std::string_view kAnthropicDomain = "anthropic.com";
// The Anthropic provider's default upstream, whose host is the Anthropic API host.
inline constexpr std::string_view kAnthropicUpstream = "https://api.anthropic.com";
inline constexpr std::string_view kAnthropicApiHost = kAnthropicUpstream.substr(detail::kHttps.size());
// The registrable domain of the ChatGPT website; also the site identifier of the ChatGPT website
// in the browser records and the provider text of its activity records.
inline constexpr std::string_view kChatGptDomain = "chatgpt.com";
// OpenAI's registrable domain.
inline constexpr std::string_view kOpenAiDomain = "openai.com";
// The OpenAI provider's default upstream, whose host is the OpenAI API host.
inline constexpr std::string_view kOpenAiUpstream = "https://api.openai.com";
inline constexpr std::string_view kOpenAiApiHost = kOpenAiUpstream.substr(detail::kHttps.size());
// OpenAI's sign-in host: below OpenAI's domain, yet never decrypted.
inline constexpr std::string_view kOpenAiSignInHost = "auth.openai.com";
// A domain reserved for documentation (RFC 2606): a host no rule may ever cover.
inline constexpr std::string_view kExampleDomain = "example.com";

static_assert(kAnthropicUpstream.starts_with(detail::kHttps) && kOpenAiUpstream.starts_with(detail::kHttps));
static_assert(kAnthropicApiHost.ends_with(kAnthropicDomain) && kOpenAiApiHost.ends_with(kOpenAiDomain));
static_assert(kClaudeAssetsHost.ends_with(kClaudeDomain) && kOpenAiSignInHost.ends_with(kOpenAiDomain));

}  // namespace kelp_config
