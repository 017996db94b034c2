#pragma once
// JSON in and out over Boost.JSON: parsing with a depth bound (a hostile body cannot exhaust the
// stack) and our own writer, which keeps numbers in their shortest form ("0.7", not "7E-1").
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/expected.h"

namespace kelp_text::json {

inline constexpr unsigned kMaxDepth = 128;

// Parses one JSON text (invalid UTF-8 is refused); the error is a readable message.
[[nodiscard]] kelp::expected<boost::json::value, std::string> parse(std::string_view text);
// The same with the document's memory taken from `storage` (an arena for a short-lived document).
[[nodiscard]] kelp::expected<boost::json::value, std::string> parse(std::string_view text,
                                                                    const boost::json::storage_ptr& storage);

// Compact: no whitespace, only what JSON requires escaped, integers exact, doubles shortest.
std::string write(const boost::json::value& v);
void write(const boost::json::value& v, std::string& out);
// `v` as JSON text that keeps the bytes of `source` (the JSON text `v` was read from, perhaps
// changed since) wherever the two still agree: every string, number, literal, member name and
// the white space between them that the change did not touch is copied as the client wrote it
// ("1E2" stays "1E2", a wide integer keeps its digits, "\u00e9" keeps its escape). What differs
// is written as write() writes it. When `source` is not JSON text, this is write().
void write_over(std::string_view source, const boost::json::value& v, std::string& out);
std::string write_over(std::string_view source, const boost::json::value& v);
// Two-space indentation, "key": value, empty containers as {} and [].
std::string write_pretty(const boost::json::value& v);
// The same appended to `out`: a caller that writes many large values reuses one buffer.
void write_pretty(const boost::json::value& v, std::string& out);

// The inside of a JSON string literal (without its quotes) unescaped, appended to `out`; false
// where an escape cannot be read or names half of a surrogate pair alone.
bool unescape_inside(std::string_view inside, std::string& out);
// The same written into `buffer` from its start, for a caller that unescapes many strings into one
// buffer: a view of what was written, which stays until the buffer's next use; nullopt where
// unescape_inside gives false. The buffer is left at least as large as the inside, its bytes past
// the view unspecified.
std::optional<std::string_view> unescape_into(std::string_view inside, std::string& buffer);

// Where the escapes of a string literal's inside stand, as unescape_into finds them, for an
// inside below 4 GiB whose escapes each stand for one byte (as json_escape writes them): reading
// the escapes once as it unescapes them spares a caller that copies runs of the literal counting
// them again.
struct EscapeMap {
  struct Escape {
    std::uint32_t at;     // the byte it stands for, in the text unescaped
    std::uint32_t added;  // the bytes this escape and those before it add to the inside
  };
  // Past this many escapes in one inside none are noted, `whole` left false: the map of a huge
  // string of escapes would take several times its size.
  static constexpr std::size_t kMaxEscapes = std::size_t{1} << 16;
  std::vector<Escape> escapes;  // in order
  bool whole = true;            // every escape is noted
  // Where byte `at` of the text unescaped (or its end) starts in the inside; only when whole.
  std::size_t inside_at(std::size_t at) const;
};
// unescape_into, with the escapes' places noted in `map` (emptied first).
std::optional<std::string_view> unescape_into(std::string_view inside, std::string& buffer, EscapeMap& map);

// The four hex digits of a \u escape at `p` (room checked by the caller); -1 when they are not.
long hex4(const char* p);
// A string as a JSON string literal, with its quotes.
void write_string(std::string_view s, std::string& out);
// The same without the quotes: the text as it stands inside a JSON string literal.
void json_escape(std::string_view s, std::string& out);
// Whether json_escape writes `s` as it stands: no byte below 0x20, no quote, no backslash.
bool escapes_to_itself(std::string_view s);
// The bytes that the next `count` characters (bytes once unescaped) of `inside`, the inside of a
// string literal escaped as json_escape writes it, take from `at`, which starts an escape or a
// plain byte. Each such escape stands for one byte: two bytes, or six for a "\u00" escape.
std::size_t escaped_length(std::string_view inside, std::size_t at, std::size_t count);
// The shortest text that reads back as the same double; integral values keep ".0".
void write_double(double d, std::string& out);

}  // namespace kelp_text::json
