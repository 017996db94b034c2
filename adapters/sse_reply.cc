#include "adapters/sse_reply.h"

#include <optional>

namespace kelp_adapters {

std::string SseReply::push(std::string_view bytes) {
  std::vector<SseEvent> in = parser_.feed(bytes);
  std::vector<SseEvent> out;
  out.reserve(in.size() + 2);  // an event gives one back, now and then one more
  for (SseEvent& e : in) on_event(std::move(e), out);
  // The restored text is about as long as what came in: one allocation, not a doubling per event.
  std::string written;
  written.reserve(bytes.size() + bytes.size() / 8);
  for (const SseEvent& e : out) e.write(written);
  return written;
}

std::string SseReply::finish() {
  std::optional<SseEvent> open;
  std::optional<SseEvent> last = parser_.finish(&open);  // last: ended by a blank line of a CR alone
  std::vector<SseEvent> out;
  if (last) on_event(std::move(*last), out);
  flush(out);
  std::string written;
  for (const SseEvent& e : out) e.write(written);
  if (open) {
    open->write(written);
    written.pop_back();  // the blank line that would finish it
  }
  unfinished_events_ = parser_.unfinished();
  return written;
}

}  // namespace kelp_adapters
