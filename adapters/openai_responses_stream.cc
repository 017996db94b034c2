#include <boost/json.hpp>

#include "adapters/anthropic.h"
#include "adapters/body.h"
#include "adapters/openai_responses.h"
#include "engine/engine.h"
#include "text/json.h"

namespace kelp_adapters::openai_responses {

namespace bj = boost::json;

namespace {

// The streams of text: the delta type, the done type that closes it, the done event's member
// holding the whole text.
struct TextStream {
  std::string_view delta, done, member;
};
constexpr TextStream kTextStreams[] = {
    {"response.output_text.delta", "response.output_text.done", "text"},
    {"response.refusal.delta", "response.refusal.done", "refusal"},
    {"response.reasoning_summary_text.delta", "response.reasoning_summary_text.done", "text"},
    {"response.reasoning_text.delta", "response.reasoning_text.done", "text"},
};

constexpr std::string_view kWholeEvents[] = {
    "response.created",
    "response.in_progress",
    "response.completed",
    "response.incomplete",
    "response.failed",
    "response.queued",
    "response.output_item.added",
    "response.output_item.done",
    "response.content_part.added",
    "response.content_part.done",
    "response.reasoning_summary_part.added",
    "response.reasoning_summary_part.done",
    "response.output_text.annotation.added",
};

constexpr std::string_view kArgumentsDelta = "response.function_call_arguments.delta";
constexpr std::string_view kArgumentsDone = "response.function_call_arguments.done";

std::vector<SseEvent> just(SseEvent event) {
  std::vector<SseEvent> out;
  out.push_back(std::move(event));
  return out;
}

// The source object without `member`, typed `type` (in place), with "delta" added at the end.
SseEvent synthetic_delta(const SseEvent& source, const bj::object& object, std::string_view type,
                         std::string_view member, std::string text) {
  bj::object copy = object;
  copy.erase(member);
  copy["type"] = type;
  copy.erase("delta");
  copy.emplace("delta", std::move(text));
  SseEvent event;
  if (source.event) event.event = std::string(type);
  write_data(copy, event.data);
  return event;
}

}  // namespace

std::unique_ptr<StreamRewriter> Responses::stream_rewriter(RestoreCtx ctx) const {
  return std::make_unique<ResponsesStream>(std::move(ctx));
}

std::optional<std::string_view> ResponsesStream::response_id() const {
  if (!response_id_) return std::nullopt;
  return std::string_view(*response_id_);
}

void ResponsesStream::restore_json(bj::value& value) {
  report_.merge(ctx_.engine->restore_json(ctx_.scope, value, responses_policy(ctx_.restore_tool_arguments)));
}

std::vector<SseEvent> ResponsesStream::release_text() {
  std::vector<SseEvent> out;
  for (auto& [key, restorer] : restorers_) {
    if (auto held = held_delta(key, restorer.finish(*ctx_.engine, ctx_.scope))) out.push_back(std::move(*held));
  }
  return out;
}

std::vector<SseEvent> ResponsesStream::on_event(SseEvent event) {
  // Held text goes out before any event passed on unchanged, so the client reads text in the
  // order written; everything held goes out before an error and the events that end the answer.
  // An event without data (a keep-alive comment) carries nothing to order.
  const auto passed_on = [&](std::vector<SseEvent> held) {
    held.push_back(std::move(event));
    return held;
  };
  auto parsed = read_data(event.data);
  if (!parsed) return event.data.empty() ? just(std::move(event)) : passed_on(release_text());
  bj::object* o = parsed->if_object();
  const std::string_view type = o ? string_member(*o, "type").value_or("") : "";
  const std::uint64_t output = o ? index_member(*o, "output_index").value_or(0) : 0;
  std::uint64_t content = 0;
  if (o != nullptr) {
    content = index_member(*o, o->contains("content_index") ? "content_index" : "summary_index").value_or(0);
  }

  for (const TextStream& ts : kTextStreams) {
    if (type == ts.delta) {
      auto& restorer = restorers_[Key(ts.delta, output, content)];
      std::string released = restorer.push(*ctx_.engine, ctx_.scope, string_member(*o, "delta").value_or(""));
      if (released.empty()) return {};
      (*o)["delta"] = released;
      return just(with_data(std::move(event), *parsed));
    }
    if (type == ts.done) {
      std::vector<SseEvent> out;
      auto it = restorers_.find(Key(ts.delta, output, content));
      if (it != restorers_.end()) {
        std::string rest = it->second.finish(*ctx_.engine, ctx_.scope);
        report_.merge(it->second.report());
        restorers_.erase(it);
        if (!rest.empty()) out.push_back(synthetic_delta(event, *o, ts.delta, ts.member, std::move(rest)));
      }
      if (bj::value* whole = o->if_contains(ts.member); whole != nullptr && whole->is_string()) {
        kelp_engine::Restored r = ctx_.engine->restore_text(ctx_.scope, std::string_view(whole->get_string()));
        report_.merge(r.report);
        *whole = bj::string(r.text);
      }
      out.push_back(with_data(std::move(event), *parsed));
      return out;
    }
  }

  if ((type == kArgumentsDelta || type == kArgumentsDone) && ctx_.restore_tool_arguments) {
    if (type == kArgumentsDelta) {
      Arguments& args = arguments_[output];
      if (args.frame.empty()) {
        // Kept for a stream cut before the done event, which still sends the text in this shape.
        bj::object frame = *o;
        frame.erase("delta");
        kelp_text::json::write(frame, args.frame);
        args.named = event.event.has_value();
      }
      args.text += string_member(*o, "delta").value_or("");
      return {};
    }
    std::string collected;
    if (auto it = arguments_.find(output); it != arguments_.end()) {
      collected = std::move(it->second.text);
      arguments_.erase(it);
    }
    const auto given = string_member(*o, "arguments");
    std::string restored = anthropic::restore_args(ctx_, given ? *given : std::string_view(collected), report_);
    std::vector<SseEvent> out;
    out.push_back(synthetic_delta(event, *o, kArgumentsDelta, "arguments", restored));
    (*o)["arguments"] = restored;
    out.push_back(with_data(std::move(event), *parsed));
    return out;
  }
  if (type == "error") return passed_on(on_end());
  if (type == kArgumentsDelta || type == kArgumentsDone) return passed_on(release_text());

  if (std::find(std::begin(kWholeEvents), std::end(kWholeEvents), type) != std::end(kWholeEvents)) {
    std::vector<SseEvent> out;
    if (type == "response.completed" || type == "response.incomplete" || type == "response.failed") out = on_end();
    if (type == "response.created") {
      response_id_.reset();
      if (const bj::object* response = object_member(*o, "response")) {
        if (auto id = string_member(*response, "id")) response_id_ = std::string(*id);
      }
    }
    restore_json(*parsed);
    out.push_back(with_data(std::move(event), *parsed));
    return out;
  }

  ++unknown_;
  if (type.ends_with(".delta")) return passed_on(release_text());
  restore_json(*parsed);
  return just(with_data(std::move(event), *parsed));
}

std::optional<SseEvent> ResponsesStream::held_delta(const Key& key, std::string text) {
  if (text.empty()) return std::nullopt;
  const auto& [type, output, content] = key;
  bj::object data;
  data.reserve(4);
  data.emplace("type", type);
  data.emplace("output_index", output);
  data.emplace("content_index", content);
  data.emplace("delta", std::move(text));
  SseEvent event;
  event.event = type;
  write_data(data, event.data);
  return event;
}

std::vector<SseEvent> ResponsesStream::on_end() {
  std::vector<SseEvent> out;
  for (auto& [key, restorer] : restorers_) {
    std::string rest = restorer.finish(*ctx_.engine, ctx_.scope);
    report_.merge(restorer.report());
    if (auto held = held_delta(key, std::move(rest))) out.push_back(std::move(*held));
  }
  restorers_.clear();
  // Arguments of a call whose done event never came: the client still gets the text it was sent
  // for, restored as far as it goes.
  for (auto& [output, args] : arguments_) {
    if (args.text.empty()) continue;
    std::string restored = anthropic::restore_args(ctx_, args.text, report_);
    auto frame = kelp_text::json::parse(args.frame);
    bj::object data = frame && frame->is_object() ? std::move(frame->get_object()) : bj::object();
    data.emplace("delta", std::move(restored));
    SseEvent event;
    if (args.named) event.event = std::string(kArgumentsDelta);
    write_data(data, event.data);
    out.push_back(std::move(event));
  }
  arguments_.clear();
  return out;
}

}  // namespace kelp_adapters::openai_responses
