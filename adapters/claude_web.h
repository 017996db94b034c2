#pragma once
// The Claude web app's chat calls: protobuf messages (protobuf.h) wrapped in length-prefixed
// frames, the Connect protocol's streaming envelope, each frame optionally gzip-compressed
// (gzip.h). Splitting a body into frames, rewriting a frame's texts with every other byte kept,
// and the readings the chat-website protection makes of a request: its texts, the conversation it
// names and whether it carries anything typed. Nothing here fails: input that cannot be read
// gives none or passes back unchanged.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/gzip.h"
#include "adapters/protobuf.h"

namespace kelp_engine {
class Engine;
}

namespace kelp_adapters::claude_web {

// Frame flags: the payload is gzip-compressed; the frame ends the stream (its payload is never
// read as a message). A flags byte above 3 means the body is not framed.
inline constexpr std::uint8_t kCompressed = 1;
inline constexpr std::uint8_t kEndOfStream = 2;

// One frame, viewing the body it was split from.
struct Frame {
  std::uint8_t flags = 0;
  std::string_view payload;  // as received: still compressed when kCompressed is set
};

// A framed body is a non-empty, exact run of frames: 1 flags byte, a 4-byte big-endian length,
// that many payload bytes. None when the body is empty, a flags byte is above 3, a frame declares
// more bytes than remain, or one to four bytes are left after the last frame.
std::optional<std::vector<Frame>> split_frames(std::string_view body);
// Writes one frame: flags, length, payload.
void put_frame(std::uint8_t flags, std::string_view payload, std::string& out);

// What rewriting one frame came to. Every outcome but `rewritten` leaves the frame as it was.
enum class FrameOutcome : std::uint8_t {
  rewritten,      // a text changed; the frame carries the new payload (compressed again if it was)
  unchanged,      // every text came back as it was, or the message holds none
  end_of_stream,  // the end-of-stream frame, never read
  unreadable,     // the payload is not a protobuf message
  not_inflated,   // the compressed payload does not decompress
  too_large,      // the compressed payload decompresses to more than the limit
  not_compressed,  // the new message could not be compressed again (zlib failed to start)
};

// Appends the frame with its message replaced by `edit`'s answer: the payload is inflated first
// when compressed (at most `limit` bytes) and the new message compressed again; when `edit` gives
// none, or is not asked (end of stream, a payload that does not inflate or is not a message), the
// frame goes out as it was.
FrameOutcome edit_frame_into(std::uint8_t flags, std::string_view payload, std::size_t limit,
                             kelp_engine::FnRef<std::optional<std::string>(std::string_view message)> edit,
                             std::string& out);
// Appends the frame after running `fn` over its texts (see rewrite()); `limit` caps the inflated
// size of a compressed payload.
FrameOutcome rewrite_frame_into(std::uint8_t flags, std::string_view payload, TextFn fn, std::size_t limit,
                                std::string& out);
// The whole frame (header and payload) after rewriting.
std::string rewrite_frame(std::uint8_t flags, std::string_view payload, TextFn fn,
                          std::size_t limit = kDefaultInflateLimit);

// The message bytes a body carries: the payloads of its data frames in order, decompressed where
// compressed (a payload that does not decompress within `limit` in all adds nothing); when that
// is empty, or the body is not framed, the whole body as one bare message.
std::string protobuf_payload(std::string_view body, std::size_t limit = kDefaultInflateLimit);
// Every text of the body, in frame order; empty for bytes that hold no readable message.
std::vector<std::string> text_values(std::string_view body);

// After trimming white space: 36 bytes, '-' at 8, 13, 18 and 23, hexadecimal digits elsewhere.
bool uuid_shaped(std::string_view text);
// The UUID-shaped text at field 1, else at field 1.2, of the body's message, exactly as written
// (surrounding white space kept).
std::optional<std::string> conversation_id(std::string_view body);

// Whether a text of the body other than a UUID is 20 bytes or longer or holds an "@". A hint
// only: a bare card or phone number is shorter and has no "@". Good for choices that cannot let a
// value out (whether a paused Kelp must block the call); not for deciding that a body may go out
// unscanned.
bool has_prompt_text(std::string_view body);
// The same test, and also true when the engine finds something in a shorter text, when the scan
// fails, or when part of the body cannot be read (a frame that does not decompress or holds no
// message): the form to use before sending a body on without redacting it.
bool has_prompt_text(std::string_view body, const kelp_engine::Engine& engine);

}  // namespace kelp_adapters::claude_web
