#include "adapters/sse_reply.h"

#include <optional>

namespace kelp_adapters {

std::string SseReply::push(std::string_view bytes) {
  std::vector<SseEvent> out;
  for (SseEvent& e : parser_.feed(bytes)) on_event(std::move(e), out);
  std::string written;
  for (const SseEvent& e : out) e.write(written);
  return written;
}

std::string SseReply::finish() {
  std::optional<SseEvent> open = parser_.finish();
  std::vector<SseEvent> out;
  flush(out);
  std::string written;
  for (const SseEvent& e : out) e.write(written);
  if (open) {
    ++unfinished_events_;
    open->write(written);
    written.pop_back();  // the blank line that would finish it
  }
  return written;
}

}  // namespace kelp_adapters
