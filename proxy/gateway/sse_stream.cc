#include "proxy/gateway/sse_stream.h"

#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>
#include <utility>
#include <vector>

#include "proxy/core/core.h"
#include "proxy/gateway/prepare.h"

namespace kelp_proxy::handler {

using kelp_adapters::SseEvent;
using kelp_adapters::StreamRewriter;

StreamDone::StreamDone(std::shared_ptr<Core> core, kelp_engine::ScopeId scope, ActivityRecord record,
                       bool bind_response_id)
    : core_(std::move(core)), scope_(std::move(scope)), record_(std::move(record)), bind_response_id_(bind_response_id) {}

StreamDone::StreamDone(StreamDone&& other)
    : core_(std::move(other.core_)),
      scope_(std::move(other.scope_)),
      record_(std::exchange(other.record_, std::nullopt)),
      bind_response_id_(other.bind_response_id_) {}

StreamDone::~StreamDone() {
  if (!record_) return;
  ActivityRecord r = std::move(*record_);
  record_.reset();
  r.error = "client_closed";
  core_->record(std::move(r));
}

void StreamDone::finish(const StreamRewriter& rewriter, std::optional<std::string_view> error_code) {
  if (!record_) return;
  ActivityRecord r = std::move(*record_);
  record_.reset();
  r.restored += rewriter.report().restored;
  r.unknown_placeholders += rewriter.report().unresolved;
  r.unknown_events = rewriter.unknown_events();
  if (error_code) {
    r.outcome = Outcome::error;
    r.error = std::string(*error_code);
  }
  if (bind_response_id_)
    if (auto id = rewriter.response_id()) handler::bind(*core_, *id, scope_);
  core_->record(std::move(r));
}

namespace {

class SseRewrite final : public BodyStream {
 public:
  SseRewrite(std::unique_ptr<BodyStream> upstream, std::unique_ptr<StreamRewriter> rewriter, StreamDone done)
      : upstream_(std::move(upstream)), rewriter_(std::move(rewriter)), done_(std::move(done)) {}

  boost::asio::awaitable<kelp::expected<std::optional<std::string>, std::string>> next() override {
    if (cut_) {
      std::string error = std::move(*cut_);
      cut_.reset();
      co_return kelp::unexpected(std::move(error));
    }
    while (upstream_) {
      auto item = co_await upstream_->next();
      std::string out;
      if (!item) {
        // The client went away and the server dropped the answer: the record says so when
        // the stream is released, not as an upstream failure.
        auto cancelled = co_await boost::asio::this_coro::cancellation_state;
        if (cancelled.cancelled() != boost::asio::cancellation_type::none)
          co_return kelp::unexpected(std::move(item.error()));
        // Whatever was held back still reaches the client; an event the parser had not
        // completed is dropped.
        write(rewriter_->on_end(), out);
        done_.finish(*rewriter_, "upstream_cut");
        spdlog::warn("upstream stream failed error=\"{}\"", item.error());
        upstream_.reset();
        if (out.empty()) co_return kelp::unexpected(std::move(item.error()));
        // The held text goes out first, and the body still ends as broken after it: a client
        // must never take a cut answer for a whole one.
        cut_ = std::move(item.error());
        co_return out;
      }
      if (!*item) {
        // An event the upstream left open is not finished here: a client reading the provider
        // directly would have dropped it too.
        if (auto last = parser_.finish()) write(rewriter_->on_event(std::move(*last)), out);
        if (parser_.unfinished() > 0)
          spdlog::warn("upstream ended inside an event; the unfinished event was dropped count={}",
                       parser_.unfinished());
        write(rewriter_->on_end(), out);
        // Recorded before the last bytes reach the client.
        done_.finish(*rewriter_, std::nullopt);
        upstream_.reset();
        if (out.empty()) break;
        co_return out;
      }
      events_.clear();
      parser_.feed(**item, events_);
      for (SseEvent& e : events_) write(rewriter_->on_event(std::move(e)), out);
      if (!out.empty()) co_return out;
    }
    co_return std::nullopt;
  }

 private:
  static void write(const std::vector<SseEvent>& events, std::string& out) {
    for (const SseEvent& e : events) e.write(out);
  }

  std::unique_ptr<BodyStream> upstream_;
  kelp_adapters::sse::SseParser parser_;
  std::unique_ptr<StreamRewriter> rewriter_;
  StreamDone done_;
  std::vector<SseEvent> events_;
  std::optional<std::string> cut_;  // the upstream's failure, still to be reported
};

}  // namespace

std::unique_ptr<BodyStream> rewrite_sse(std::unique_ptr<BodyStream> upstream, std::unique_ptr<StreamRewriter> rewriter,
                                        StreamDone done) {
  return std::make_unique<SseRewrite>(std::move(upstream), std::move(rewriter), std::move(done));
}

}  // namespace kelp_proxy::handler
