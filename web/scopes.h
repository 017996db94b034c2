#pragma once
// The conversation scope of the Claude website's calls that do not simply name their chat: a chat
// call in frames carries the conversation's UUID inside (or none), and a title request only
// repeats the chat's first message, so its scope is found again through short-lived prompt hints
// the chat call left behind.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/kind.h"

namespace kelp_engine {
class Engine;
}

namespace kelp_web::host {
class Scopes;
}

namespace kelp_web::scopes {

// SipHash-1-3 under the all-zero key over the text's bytes and one 0xFF byte. Depends on nothing
// but the text, in every run and on every machine: the keys built from it name scopes the vault
// keeps across restarts.
std::uint64_t hash_text(std::string_view text);

// The answer for a Claude chat call.
struct ChatScope {
  enum Kind : std::uint8_t {
    Scoped,          // the conversation is known: redact and restore in `scope`
    NoPrompt,        // no conversation named and nothing typed: nothing to redact
    Unknown,         // no conversation named but text to check; fail_closed is off
    UnknownRefused,  // the same with fail_closed on: refuse
  };
  Kind kind = NoPrompt;
  kelp_engine::ScopeId scope{};  // with Scoped

  friend bool operator==(const ChatScope&, const ChatScope&) = default;
};

// The UUID the frames carry, as the key of its conversation scope; without one, whether anything
// in the frames could need redacting decides between NoPrompt and the two unknowns. That test is
// the engine-backed one: a short card number typed into a new chat must not pass as "no prompt".
ChatScope chat_scope(std::string_view frames, const kelp_engine::Engine& engine, host::Scopes& scopes,
                     bool fail_closed);

// Prompt texts remembered for a while, by hash, with the scope of the chat call that sent them.
// The process keeps one list (process()); every access goes through its one mutex.
class PromptHints {
 public:
  static constexpr std::uint64_t kLifetimeMs = 300'000;
  // Beyond this many hints the oldest go first, so a flood of chat calls cannot grow the list
  // without bound inside the five minutes.
  static constexpr std::size_t kMaxHints = 4096;
  // Texts shorter than this are too common to tie a title request to one chat.
  static constexpr std::size_t kMinBytes = 8;

  static PromptHints& process();

  // Drops the hints that are kLifetimeMs old, then remembers each text value of the frames of at
  // least kMinBytes bytes under `scope`.
  void remember(std::string_view frames, const kelp_engine::ScopeId& scope, std::uint64_t now);
  // The scope of a title request: that of the latest live hint for its "first_session_message",
  // else the scope of the key "title:" and the hash of that message (of the whole body, read as
  // UTF-8 with bad bytes replaced, when the body names none).
  kelp_engine::ScopeId title_scope(std::string_view body, host::Scopes& scopes, std::uint64_t now);

  std::size_t size_for_testing();

 private:
  struct Hint {
    kelp_engine::ScopeId scope;
    std::uint64_t at = 0;
    std::uint64_t hash = 0;
  };
  void drop_old(std::uint64_t now);  // under mu_

  std::mutex mu_;
  std::deque<Hint> hints_;  // oldest first
};

// The process's list.
void remember_prompts(std::string_view frames, const kelp_engine::ScopeId& scope, std::uint64_t now);
kelp_engine::ScopeId title_scope(std::string_view body, host::Scopes& scopes, std::uint64_t now);

// "title:" and the decimal hash.
std::string title_key(std::uint64_t hash);

}  // namespace kelp_web::scopes
