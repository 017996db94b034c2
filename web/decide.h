#pragma once
// The decision for each outgoing request of the two chat websites: send it as it is, send a
// rewritten body, or refuse it with a reason; and, in redact mode, the reply-restoration session
// that puts the real values back into the site's reply. Pure apart from the host, the drafts and
// the prompt hints: it runs on its caller's thread (the endpoints hand it a thread fit for CPU
// work) and keeps no state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "web/records.h"
#include "web/session.h"
#include "web/settings.h"

namespace boost::json {
class value;
}

namespace kelp_web::host {
class Host;
}

namespace kelp_web::documents {
class Drafts;
}

namespace kelp_web::decide {

inline constexpr std::string_view kUnreadableMessage = "Kelp could not read this request, so it was not sent.";
inline constexpr std::string_view kPausedMessage = "Kelp is paused, so this message was not sent.";
inline constexpr std::string_view kUnknownFormMessage =
    "This site sent a message in a form Kelp doesn't know yet, so it was not sent. Update Kelp, or allow "
    "unprotected sending for this site in the extension.";
inline constexpr std::string_view kUncheckableMessage =
    "This message has a file or image Kelp can't check, so it was not sent.";
inline constexpr std::string_view kRedactionFailedMessage = "Redaction failed, so the message was not sent.";

// The route of one chat-site request.
struct WebRoute {
  enum Kind : std::uint8_t {
    ClaudeTitle,
    ClaudeConversation,
    ClaudeSession,
    ClaudeChat,
    ClaudeCompletion,
    ClaudeSidebar,
    ChatgptSend,
    ChatgptConversation,
    ChatgptSidebar,
  };
  Kind kind = ClaudeSidebar;
  std::string id;       // ClaudeConversation, ClaudeSession, ClaudeCompletion, ChatgptConversation
  bool writes = false;  // ClaudeTitle (always), ClaudeConversation, ClaudeSession

  friend bool operator==(const WebRoute&, const WebRoute&) = default;
};

// "web_claude_title", ...: the route's name in the activity log.
std::string_view route_name(WebRoute::Kind kind);

// The Claude website's routes.
std::optional<WebRoute> claude_route(std::string_view method, std::string_view path);

// What a handler made of a request: forward it (with a new body, or unchanged), or refuse it.
struct Forward {
  std::optional<std::string> body;
};
struct Refuse {
  std::string message;
};
using Handled = std::variant<Forward, Refuse>;

// Documents checked before the chat existed, as one request reaches them.
struct Attached {
  host::Host& host;
  documents::Drafts& drafts;
  std::optional<std::string> draft;
  std::uint64_t files = 0;  // attached files the extension already had checked

  // Takes the draft out of the map; its scope when it was there and young enough.
  std::optional<kelp_engine::ScopeId> draft_scope() const;
};

// The kind of Claude JSON record a request writes.
enum class Record : std::uint8_t { Title, Conversation, Session };

Handled claude_chat(host::Host& host, std::string_view frames, settings::Mode mode, const Attached& attached,
                    session::Session& session);
Handled claude_completion_send(host::Host& host, std::string_view id, std::string_view body, settings::Mode mode,
                               const Attached& attached, session::Session& session);
Handled claude_json_route(host::Host& host, Record record, std::string_view id, bool writes, std::string_view body,
                          settings::Mode mode, session::Session& session);
Handled chatgpt_send(host::Host& host, bool explain, std::string_view body, settings::Mode mode,
                     const Attached& attached, session::Session& session);

// Counts the parts that cannot be checked; the refusal message when the settings block them.
std::optional<std::string> unsupported(host::Host& host, session::Session& session, std::uint64_t count);
// A redaction that did not complete: refused under fail_closed, else sent on unchanged as warned.
Handled redaction_failed(host::Host& host, session::Session& session, std::string_view error);
// `text` put in front of the first string part of the first message; whether there was one.
bool prepend_first_part(boost::json::value& body, std::string_view text);

// Records a refusal that has no session.
void note_blocked(host::Host& host, std::string_view site, std::string_view route, settings::Mode mode,
                  std::string_view code);

// The decision, and the session for the reply when there is one to restore.
std::pair<Decision, std::optional<session::Session>> decide(host::Host& host, const WebRequest& request,
                                                            documents::Drafts& drafts);

}  // namespace kelp_web::decide
