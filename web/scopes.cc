#include "web/scopes.h"

#include <bit>
#include <cstring>

#include "adapters/claude_json.h"
#include "adapters/claude_web.h"
#include "text/unicode.h"
#include "web/host.h"

namespace kelp_web::scopes {
namespace {

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void block(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t{p[i]} << (8 * i);
  return m;
}

bool expired(std::uint64_t at, std::uint64_t now, std::uint64_t lifetime) {
  const std::uint64_t age = now > at ? now - at : 0;
  return age >= lifetime;
}

}  // namespace

std::uint64_t hash_text(std::string_view text) {
  // The key is all zero, so the state starts at the constants themselves.
  SipState s;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t full = text.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) s.block(load_le(p + i, 8));
  // The rest of the text and the 0xFF byte; when they fill a block, the length goes in one more.
  unsigned char tail[8] = {};
  const std::size_t rest = text.size() - full;
  std::memcpy(tail, p + full, rest);
  tail[rest] = 0xFF;
  const std::uint64_t length = text.size() + 1;
  if (rest + 1 == 8) {
    s.block(load_le(tail, 8));
    s.block(length << 56);
  } else {
    s.block(load_le(tail, rest + 1) | length << 56);
  }
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string title_key(std::uint64_t hash) { return "title:" + std::to_string(hash); }

ChatScope chat_scope(std::string_view frames, const kelp_engine::Engine& engine, host::Scopes& scopes,
                     bool fail_closed) {
  if (auto uuid = kelp_adapters::claude_web::conversation_id(frames))
    return {ChatScope::Scoped, scopes.conversation_scope(*uuid)};
  if (!kelp_adapters::claude_web::has_prompt_text(frames, engine)) return {ChatScope::NoPrompt};
  return {fail_closed ? ChatScope::UnknownRefused : ChatScope::Unknown};
}

PromptHints& PromptHints::process() {
  static PromptHints hints;
  return hints;
}

void PromptHints::drop_old(std::uint64_t now) {
  std::erase_if(hints_, [&](const Hint& h) { return expired(h.at, now, kLifetimeMs); });
}

void PromptHints::remember(std::string_view frames, const kelp_engine::ScopeId& scope, std::uint64_t now) {
  std::lock_guard lock(mu_);
  drop_old(now);
  for (const std::string& text : kelp_adapters::claude_web::text_values(frames)) {
    if (text.size() < kMinBytes) continue;
    if (hints_.size() == kMaxHints) hints_.pop_front();
    hints_.push_back({scope, now, hash_text(text)});
  }
}

kelp_engine::ScopeId PromptHints::title_scope(std::string_view body, host::Scopes& scopes, std::uint64_t now) {
  const std::optional<std::string> message = kelp_adapters::claude_json::first_session_message(body);
  if (!message) return scopes.conversation_scope(title_key(hash_text(kelp_text::unicode::sanitize_utf8(body))));
  const std::uint64_t hash = hash_text(*message);
  {
    std::lock_guard lock(mu_);
    drop_old(now);
    for (auto it = hints_.rbegin(); it != hints_.rend(); ++it)
      if (it->hash == hash) return it->scope;
  }
  return scopes.conversation_scope(title_key(hash));
}

std::size_t PromptHints::size_for_testing() {
  std::lock_guard lock(mu_);
  return hints_.size();
}

void remember_prompts(std::string_view frames, const kelp_engine::ScopeId& scope, std::uint64_t now) {
  PromptHints::process().remember(frames, scope, now);
}

kelp_engine::ScopeId title_scope(std::string_view body, host::Scopes& scopes, std::uint64_t now) {
  return PromptHints::process().title_scope(body, scopes, now);
}

}  // namespace kelp_web::scopes
