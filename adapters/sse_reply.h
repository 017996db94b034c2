#pragma once
// The bytes-in, bytes-out driving of a chat web app's streamed reply: the reply's bytes cut into
// events, each event handed to the format's rewriting, what it gives written back. Shared by the
// ChatGPT and Claude completion reply streams.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/sse.h"

namespace kelp_adapters {

class SseReply {
 public:
  virtual ~SseReply() = default;

  // The restored form of every event the bytes complete (possibly nothing).
  std::string push(std::string_view bytes);
  // The last bytes: what was held back, released; then an event the reply left unfinished, as
  // unfinished as it came: the page would never have taken it, so it is not read either.
  std::string finish();
  // Events the reply left unfinished at its end (0 or 1).
  std::uint64_t unfinished_events() const { return unfinished_events_; }

 protected:
  // The events to send in place of one event, appended to `out`.
  virtual void on_event(SseEvent event, std::vector<SseEvent>& out) = 0;
  // Everything still held back, as events.
  virtual void flush(std::vector<SseEvent>& out) = 0;

 private:
  sse::SseParser parser_;
  std::uint64_t unfinished_events_ = 0;
};

}  // namespace kelp_adapters
