#pragma once
// The Claude web app's plain JSON records: conversation and code-session records, title requests
// and their answers, and the chat list of the sidebar. Records are redacted and restored under
// the Anthropic Messages request policy (protocol members alone, tool inputs walked whole); the
// chat list's names are restored each in the scope of its own conversation or session.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/web_body.h"
#include "engine/kind.h"
#include "platform/expected.h"

namespace boost::json {
class value;
}

namespace kelp_engine {
class Engine;
}

namespace kelp_adapters::claude_json {

// Fails with the JSON reader's message for bytes that are not JSON, or with the engine's; no
// partly redacted body ever comes back.
kelp::expected<RewrittenBody, std::string> redact_json(const kelp_engine::Engine& engine,
                                                       const kelp_engine::ScopeId& scope, std::string_view bytes);
// Never fails: bytes that are not JSON come back as they are, with an empty report.
RewrittenBody restore_json(const kelp_engine::Engine& engine, const kelp_engine::ScopeId& scope,
                           std::string_view bytes);

// The string "first_session_message" of a title request (the empty string included).
std::optional<std::string> first_session_message(std::string_view bytes);

// The scope in which a conversation's or session's values were redacted, by its id.
using ScopeLookup = std::function<kelp_engine::ScopeId(std::string_view id)>;

// The chat list (an array of entries, an object whose "data" is one, or any other value taken as
// one entry) with each entry's "name", "summary" and "title" restored in the scope of its "uuid"
// (else its "session_id"); written compact; bytes that are not JSON come back as they are.
RestoredList restore_sidebar(const kelp_engine::Engine& engine, const ScopeLookup& lookup, std::string_view bytes);
// One entry, in place; the placeholders restored. An entry whose id is missing or not a string
// is left alone without asking the lookup.
std::size_t restore_names(const kelp_engine::Engine& engine, const ScopeLookup& lookup, boost::json::value& entry);

}  // namespace kelp_adapters::claude_json
