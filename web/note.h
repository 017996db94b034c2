#pragma once
// The privacy note: a paragraph put in front of a user's message on the chat websites that tells
// the model the bracketed placeholders stand for hidden real values, so that it writes them back
// rather than asking for them. The note must never reach the user, so this module also takes it
// back out of what the sites send: JSON bodies, streamed text and page text.
//
// Nothing here fails: a body that is not JSON or bytes that are not UTF-8 come back as they were.
#include <boost/json/fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kind.h"

namespace kelp_web::host {
class Host;
}

namespace kelp_web::note {

// The forms in which the note can show up in a chat, in this order: the note and two line feeds
// (exactly what goes in front of the message), then, when the chat's scope knows the example
// placeholder, the same text with the real value restored into it.
using Forms = std::vector<std::string>;

// The note of the current settings, with the current placeholder format's example ("[EMAIL_1]"
// by default); none while notes are off.
std::optional<std::string> core_note(host::Host& host);
// The note's forms in `scope`; empty while notes are off.
Forms note_forms(host::Host& host, const kelp_engine::ScopeId& scope);

// Every occurrence of each form removed from each string of the value (member names untouched);
// whether anything was.
bool strip_note_value(boost::json::value& value, const Forms& forms);
// The body with the forms removed from its JSON strings and written again compactly; the very
// same bytes when it held none or is not JSON.
std::string strip_note_bytes(std::string body, const Forms& forms);
// The forms removed as they stand inside JSON text (escaped as a string literal's content) from
// streamed bytes. A form cut across two pieces stays in both: the stream is not held back for it.
std::string strip_note_stream(std::string bytes, const Forms& forms);

}  // namespace kelp_web::note
