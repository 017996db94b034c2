#pragma once
// Restoration of a streamed (server-sent events) answer as it arrives: each upstream piece is cut
// into events, the adapter's rewriter puts the real values back event by event, and what it gives
// is sent at once. StreamDone travels with the stream and records the exchange exactly once: when
// the upstream ends, when it breaks, or, when neither happened, as the client went away.
#include <memory>
#include <optional>
#include <string_view>

#include "adapters/adapter.h"
#include "engine/kind.h"
#include "proxy/core/activity_record.h"
#include "proxy/http/http_message.h"

namespace kelp_proxy {
class Core;
}

namespace kelp_proxy::handler {

class StreamDone {
 public:
  StreamDone(std::shared_ptr<Core> core, kelp_engine::ScopeId scope, ActivityRecord record, bool bind_response_id);
  StreamDone(StreamDone&& other);
  StreamDone& operator=(StreamDone&&) = delete;
  // Records the exchange with error "client_closed" (outcome as the road set it, no counts)
  // when finish never ran.
  ~StreamDone();

  // The stream is over: the rewriter's counts, the error code if any (outcome error), the
  // response id bound to the scope when asked; then the record goes to the core. Only the first
  // call does anything.
  void finish(const kelp_adapters::StreamRewriter& rewriter, std::optional<std::string_view> error_code);

 private:
  std::shared_ptr<Core> core_;
  kelp_engine::ScopeId scope_;
  std::optional<ActivityRecord> record_;
  bool bind_response_id_;
};

// The answer body: `upstream` restored event by event through `rewriter`. An upstream failure
// flushes what the rewriter held back, or, with nothing to flush, breaks the body off.
std::unique_ptr<BodyStream> rewrite_sse(std::unique_ptr<BodyStream> upstream,
                                        std::unique_ptr<kelp_adapters::StreamRewriter> rewriter, StreamDone done);

}  // namespace kelp_proxy::handler
