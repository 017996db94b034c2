#pragma once
// Server-sent events: the one reader that cuts any chunking of an event stream into whole events,
// and the one writer that turns an event back into bytes in a fixed form. Lines the reader does
// not interpret are kept, so comments, "id:" and "retry:" lines pass through.
#include <boost/json/fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"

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

// The reading state of one stream. Never fails: invalid UTF-8 becomes U+FFFD. An event the
// upstream did not end (its blank line never came) is not handed out: a client reading the
// stream itself drops it too, while completing it here would hand the client a cut event.
class SseParser {
 public:
  // Takes the next chunk (it may end anywhere, also inside a CR LF pair or a UTF-8 character) and
  // gives the events it completed, in order.
  std::vector<SseEvent> feed(std::string_view bytes);
  // Same, appending to `out`.
  void feed(std::string_view bytes, std::vector<SseEvent>& out);
  // Once, when the stream has ended: the last event when the stream ended in CRs after it (a
  // blank line ended by CR). An event left open is dropped and counted in unfinished(); `open`,
  // when given, receives it, for a caller that passes it on as unfinished as it came.
  std::optional<SseEvent> finish(std::optional<SseEvent>* open = nullptr);
  // Events the upstream left unfinished at its end and finish() dropped (0 or 1), for the
  // exchange's record.
  std::uint64_t unfinished() const { return unfinished_; }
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
  std::uint64_t unfinished_ = 0;
};

}  // namespace kelp_adapters::sse

namespace kelp_adapters {

using sse::SseEvent;

// An event's data read as JSON. Half of a UTF-16 surrogate pair written as an escape ("\ud83d",
// an emoji cut between two deltas) is valid JSON that no UTF-8 string can hold: it is read as the
// three bytes UTF-8 leaves unused for it (ED A0..BF xx), which restoration passes through as they
// are, and with_data writes them back as the same escape. Data holding a number that no double
// holds (1E400) is refused: written back it would lose that number, so its event goes on as it
// came.
kelp::expected<boost::json::value, std::string> read_data(std::string_view data);

// The compact JSON of `value` appended to `out` as an event's data, lone surrogates that
// read_data took in written back as their escapes.
void write_data(const boost::json::value& value, std::string& out);
// The event with its data replaced by write_data of `value`; name and kept lines stay.
SseEvent with_data(SseEvent event, const boost::json::value& value);

}  // namespace kelp_adapters
