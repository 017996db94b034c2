#pragma once
// Server-sent events: the one reader that cuts any chunking of an event stream into whole events,
// and the one writer that turns an event back into bytes in a fixed form. Lines the reader does
// not interpret are kept, so comments, "id:" and "retry:" lines pass through.
#include <boost/json/fwd.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelp_adapters::sse {

struct SseEvent {
  std::optional<std::string> event;  // from an "event:" line
  std::string data;                  // every "data:" value, joined by LF
  std::vector<std::string> extra;    // every other non-empty line, verbatim, in arrival order

  // The name first, then the kept lines, then the data lines, then the blank line.
  std::string to_bytes() const;
  void write(std::string& out) const;

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// The reading state of one stream. Never fails: invalid UTF-8 becomes U+FFFD, and an unterminated
// last line or event is handed out by finish().
class SseParser {
 public:
  // Takes the next chunk (it may end anywhere, also inside a CR LF pair or a UTF-8 character) and
  // gives the events it completed, in order.
  std::vector<SseEvent> feed(std::string_view bytes);
  // Same, appending to `out`.
  void feed(std::string_view bytes, std::vector<SseEvent>& out);
  // Once, when the stream has ended: the event still open, if any.
  std::optional<SseEvent> finish();
  // One line without its line end; an event when the line was the blank line ending one.
  std::optional<SseEvent> line(std::string_view text);

 private:
  std::optional<SseEvent> take();

  std::string buffer_;
  // Bytes of buffer_ already searched for an LF: a long line arriving in small chunks is scanned
  // once, not again from its start with every chunk.
  std::size_t scanned_ = 0;
  SseEvent current_;
  bool pending_ = false;
  bool has_data_ = false;
};

}  // namespace kelp_adapters::sse

namespace kelp_adapters {

using sse::SseEvent;

// The event with its data replaced by the compact JSON of `value`; name and kept lines stay.
SseEvent with_data(SseEvent event, const boost::json::value& value);

}  // namespace kelp_adapters
