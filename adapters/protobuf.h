#pragma once
// The protobuf wire format read and written without a schema. The Claude web app's chat calls are
// protobuf messages whose schema we do not have, so every field is handled generically: a
// length-delimited field is a nested message when its bytes read as one (printable ones only when
// that message holds a text), else text when they are printable UTF-8, and opaque bytes
// otherwise. Rewriting touches only the texts; every other field, and every text left as it was,
// is copied byte for byte (non-minimal varints included), and every length around a changed text
// is written anew, so a rewritten message reads with the same fields as before.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/walk.h"

namespace kelp_adapters::claude_web {

// Levels of nesting read as messages. Below this, a length-delimited field that is not text stays
// opaque, so a hostile payload cannot exhaust the stack; real chat messages nest a few levels.
inline constexpr int kMaxNesting = 64;

// A varint, a fixed 64- or 32-bit value, or length-delimited bytes that are neither text nor a
// message: only the field's raw bytes matter.
struct Opaque {};
// Length-delimited bytes that are valid UTF-8 without control characters other than tab, line
// feed and carriage return (the empty payload included), and that do not read wholly as a
// message holding a text.
struct Text {
  std::string_view text;
};
// Length-delimited bytes that read as a message themselves: any such bytes that are not
// printable, and printable ones in which a text stands (a short nested message of one text is
// all printable).
struct Message {
  std::string_view bytes;
};
using FieldValue = std::variant<Opaque, Text, Message>;

// One field of a message, viewing the bytes it was read from.
struct Field {
  std::uint64_t number = 0;  // at least 1
  std::string_view raw;      // tag, length prefix and value, as found
  FieldValue value;
};

// The field numbers from the outermost message down to one field.
using FieldPath = std::span<const std::uint64_t>;

// The fields of one message, in order; none when the bytes are not a readable message (a varint
// cut off or longer than 10 bytes, field number 0, a group or undefined wire type, a value or
// length running past the end). Empty bytes are a message without fields. `depth` is the nesting
// level of these bytes (0 for a whole message); at kMaxNesting no payload reads as a message.
std::optional<std::vector<Field>> parse_fields(std::string_view bytes, int depth = 0);

// Whether the bytes read as a message (what parse_fields gives something for), without keeping
// the fields.
bool is_message(std::string_view bytes);

// Whether length-delimited bytes are printable UTF-8: a Text, unless they read wholly as a
// message holding a text.
bool is_text(std::string_view bytes);

// Called once per text, in document order, nested texts at their place; returns the text to put
// in its place. `path` names the text's field and the messages around it.
using TextFn = kelp_engine::FnRef<std::string(std::string_view text, FieldPath path)>;

// The message with every text replaced by `fn`'s answer; fields whose text did not change, and
// all other fields, keep their bytes, and changed fields are written with shortest varints. None
// when the bytes are not readable or no text changed (the caller keeps what it had).
std::optional<std::string> rewrite(std::string_view message, TextFn fn);

// Appends every text of the message, in document order; nothing for unreadable bytes.
void collect_text(std::string_view message, std::vector<std::string>& out);
// The number of texts at any depth; none when the bytes are not readable.
std::optional<std::size_t> count_text_parse(std::string_view message);

// The message with `suffix` after its last text (nested texts included); unchanged when it has no
// text, is not readable or the suffix is empty.
std::string append_to_last_text(std::string_view message, std::string_view suffix);
// The message with each text at exactly `path` replaced by `edit(text, last)`, where `last` says
// whether it is the last one there; none when the bytes are not readable or hold no text at that
// path. Printable bytes at `path` count as a text there even when they read as a message holding
// one: the caller met a text at that path, which may have come to read so once rewritten.
std::optional<std::string> edit_texts_at(std::string_view message, FieldPath path,
                                         kelp_engine::FnRef<std::string(std::string_view text, bool last)> edit);

// The text at `path`: at each level the first field with that number only (later ones are not
// consulted); none when it is missing, is not a text at the end of the path, or not a message on
// the way.
std::optional<std::string_view> field_text(std::string_view message, FieldPath path);

// Wire writing.
void put_varint(std::uint64_t value, std::string& out);
// A length-delimited field: tag, length, bytes.
void put_bytes_field(std::uint64_t number, std::string_view bytes, std::string& out);

}  // namespace kelp_adapters::claude_web
