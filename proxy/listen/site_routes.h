#pragma once
// The request side of the Claude site's routes on the decrypted road: each rewrite redacts what
// the desktop app sends, in the scope of the conversation it belongs to, so a chat call, its title
// and the stored conversation record share their placeholders and every reply can be restored.
// In audit mode a rewrite only counts what it would redact and sends the body as it came.
// When redaction fails the request is refused (fail_closed) or sent unchanged and noted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "engine/kind.h"
#include "platform/expected.h"
#include "proxy/core/activity_record.h"
#include "proxy/http/http_message.h"
#include "web/scopes.h"

namespace kelp_proxy {
class Core;
}

namespace kelp_proxy::listen {

inline constexpr std::string_view kChatRefused = "Redaction failed, so the request was not sent.";
inline constexpr std::string_view kRecordRefused = "The request body could not be redacted, so it was not sent.";
inline constexpr std::string_view kSessionUnknown = "claude-session-unknown";

// What one site route keeps for one request: set up by the route, filled in by its rewrite, read
// by the answer side and the activity record.
struct RouteNotes {
  std::string route;        // "claude_chat", "claude_title", ...
  kelp_config::Mode mode = kelp_config::Mode::redact;
  Outcome outcome = Outcome::sent;
  KindCounts redacted;
  std::optional<std::string> code;
  std::optional<kelp_engine::ScopeId> scope;  // the JSON routes: where the record was redacted
  std::string received;                       // the body as the app sent it
};

// Which record a JSON rewrite redacts, and so its scope.
enum class RecordRoute : std::uint8_t { title, conversation, session };

// The chat call's rewrite (frames read by the Claude web adapter).
kelp::expected<std::string, HttpResponse> chat_rewrite(Core& core, RouteNotes& notes, std::string_view body);
// The completion call's rewrite (a JSON prompt) for conversation `id`: the prompt and the
// attachments' texts redacted in the conversation's scope, which it notes.
kelp::expected<std::string, HttpResponse> completion_rewrite(Core& core, RouteNotes& notes, std::string_view id,
                                                             std::string_view body);
// One JSON record's rewrite; `path` is the request path without its query.
kelp::expected<std::string, HttpResponse> record_rewrite(Core& core, RouteNotes& notes, RecordRoute route,
                                                         std::string_view path, std::string_view body);

// The scope rule of the JSON routes for the request path (and the title request's body).
kelp_engine::ScopeId record_scope(Core& core, RecordRoute route, std::string_view path, std::string_view body);

// The conversation-scope rules over the core's vault and settings.
kelp_web::scopes::ChatScope chat_scope(Core& core, std::string_view body);
kelp_engine::ScopeId title_scope(Core& core, std::string_view body);
void remember_prompts(std::string_view body, const kelp_engine::ScopeId& scope);

}  // namespace kelp_proxy::listen
