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
