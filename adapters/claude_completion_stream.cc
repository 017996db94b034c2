#include <boost/json.hpp>

#include "adapters/anthropic.h"
#include "adapters/body.h"
#include "adapters/claude_completion.h"
#include "engine/engine.h"
#include "text/json.h"
#include "text/unicode.h"

namespace kelp_adapters::claude_completion {

namespace bj = boost::json;

ReplyStream::ReplyStream(std::shared_ptr<const kelp_engine::Engine> engine, kelp_engine::ScopeId scope)
    : scope_(std::move(scope)),
      inner_(anthropic::MESSAGES.stream_rewriter(RestoreCtx{scope_, engine, true})),
      engine_(std::move(engine)) {}

kelp_engine::Report ReplyStream::report() const {
  kelp_engine::Report r = inner_->report();
  r.merge(restorer_.report());
  return r;
}

std::uint64_t ReplyStream::unknown_events() const { return inner_->unknown_events(); }

void ReplyStream::release(std::vector<SseEvent>& out) {
  std::string text = restorer_.finish(*engine_, scope_);
  if (text.empty()) return;
  SseEvent e;
  e.event = "completion";
  e.data = "{\"type\":\"completion\",\"completion\":";
  kelp_text::json::write_string(text, e.data);
  e.data += ",\"stop_reason\":null}";
  out.push_back(std::move(e));
}

void ReplyStream::flush(std::vector<SseEvent>& out) {
  for (SseEvent& e : inner_->on_end()) out.push_back(std::move(e));
  release(out);
}

void ReplyStream::on_event(SseEvent event, std::vector<SseEvent>& out) {
  auto parsed = read_data(event.data);
  bj::object* obj = parsed ? parsed->if_object() : nullptr;
  const std::string_view type = obj ? string_member(*obj, "type").value_or("") : "";
  if (type == "completion") {
    std::string text = restorer_.push(*engine_, scope_, string_member(*obj, "completion").value_or(""));
    const bj::value* stop = obj->if_contains("stop_reason");
    if (stop != nullptr && !stop->is_null()) text += restorer_.finish(*engine_, scope_);
    (*obj)["completion"] = std::move(text);
    out.push_back(with_data(std::move(event), *parsed));
    return;
  }
  if (type == "message_stop") {
    flush(out);
  } else if (type != "ping" && !kelp_text::unicode::trim(event.data).empty()) {
    // Any other event but a keep-alive comes after the completion text held so far.
    release(out);
  }
  for (SseEvent& e : inner_->on_event(std::move(event))) out.push_back(std::move(e));
}

}  // namespace kelp_adapters::claude_completion
