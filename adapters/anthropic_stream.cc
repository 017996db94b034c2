#include <boost/json.hpp>

#include "adapters/anthropic.h"
#include "adapters/body.h"
#include "engine/engine.h"
#include "text/json.h"

namespace kelp_adapters::anthropic {

namespace bj = boost::json;

namespace {

std::vector<SseEvent> just(SseEvent event) {
  std::vector<SseEvent> out;
  out.push_back(std::move(event));
  return out;
}

}  // namespace

std::unique_ptr<StreamRewriter> Messages::stream_rewriter(RestoreCtx ctx) const {
  return std::make_unique<MessagesStream>(std::move(ctx));
}

void MessagesStream::restore_json(bj::value& value) {
  report_.merge(ctx_.engine->restore_json(ctx_.scope, value, messages_policy(ctx_.restore_tool_arguments)));
}

std::vector<SseEvent> MessagesStream::passed_on(SseEvent event) {
  std::vector<SseEvent> out;
  for (auto& [index, block] : blocks_) {
    if (auto held = held_event(index, block.kind, block.restorer.finish(*ctx_.engine, ctx_.scope))) {
      out.push_back(std::move(*held));
    }
  }
  out.push_back(std::move(event));
  return out;
}

std::vector<SseEvent> MessagesStream::on_event(SseEvent event) {
  auto parsed = read_data(event.data);
  if (!parsed) return event.data.empty() ? just(std::move(event)) : passed_on(std::move(event));
  bj::object* o = parsed->if_object();
  const std::string_view type = o ? string_member(*o, "type").value_or("") : "";
  const std::optional<std::uint64_t> index = o ? index_member(*o, "index") : std::nullopt;

  if (type == "ping") return just(std::move(event));
  if (type == "error" || type == "message_delta" || type == "message_stop") return passed_on(std::move(event));
  if (type == "message_start") {
    if (bj::value* message = o->if_contains("message")) restore_json(*message);
    return just(with_data(std::move(event), *parsed));
  }
  if (type == "content_block_start" && index) {
    std::vector<SseEvent> out;
    // A block started again at the same index must not swallow what the old one still holds.
    if (auto held = flush_block(*index)) out.push_back(std::move(*held));
    bj::value* block = o->if_contains("content_block");
    const bj::object* bo = block ? block->if_object() : nullptr;
    const std::string_view block_type = bo ? string_member(*bo, "type").value_or("") : "";
    if (block_type == "text") {
      blocks_.emplace(*index, Block{Block::Kind::text, kelp_engine::StreamRestorer()});
    } else if ((block_type == "tool_use" || block_type == "server_tool_use") && ctx_.restore_tool_arguments) {
      // Tool input arrives as pieces of JSON text: restored values must come out JSON-escaped.
      blocks_.emplace(*index,
                      Block{Block::Kind::tool_input, kelp_engine::StreamRestorer(kelp_engine::Insert::json_string)});
    }
    if (block != nullptr) restore_json(*block);
    out.push_back(with_data(std::move(event), *parsed));
    return out;
  }
  if (type == "content_block_delta" && index) {
    bj::value* delta_value = o->if_contains("delta");
    bj::object* delta = delta_value ? delta_value->if_object() : nullptr;
    const std::string_view delta_type = delta ? string_member(*delta, "type").value_or("") : "";
    std::string_view member;
    Block::Kind kind = Block::Kind::text;
    if (delta_type == "text_delta") {
      member = "text";
    } else if (delta_type == "input_json_delta") {
      member = "partial_json";
      kind = Block::Kind::tool_input;
    } else if (delta_type == "citations_delta") {
      if (bj::value* citation = delta->if_contains("citation")) restore_json(*citation);
      return just(with_data(std::move(event), *parsed));
    } else if (delta_type == "thinking_delta" || delta_type == "signature_delta") {
      return passed_on(std::move(event));
    } else {
      ++unknown_;
      return passed_on(std::move(event));
    }
    auto it = blocks_.find(*index);
    if (it == blocks_.end() || it->second.kind != kind) return passed_on(std::move(event));
    std::string released =
        it->second.restorer.push(*ctx_.engine, ctx_.scope, string_member(*delta, member).value_or(""));
    if (released.empty()) return {};
    (*delta)[member] = released;
    return just(with_data(std::move(event), *parsed));
  }
  if (type == "content_block_stop" && index) {
    std::vector<SseEvent> out;
    if (auto held = flush_block(*index)) out.push_back(std::move(*held));
    out.push_back(std::move(event));
    return out;
  }
  ++unknown_;
  return passed_on(std::move(event));
}

std::optional<SseEvent> MessagesStream::flush_block(std::uint64_t index) {
  auto it = blocks_.find(index);
  if (it == blocks_.end()) return std::nullopt;
  Block block = std::move(it->second);
  blocks_.erase(it);
  std::string text = block.restorer.finish(*ctx_.engine, ctx_.scope);
  report_.merge(block.restorer.report());
  return held_event(index, block.kind, std::move(text));
}

std::optional<SseEvent> MessagesStream::held_event(std::uint64_t index, Block::Kind kind, std::string text) {
  if (text.empty()) return std::nullopt;
  const bool tool = kind == Block::Kind::tool_input;
  bj::object delta;
  delta.reserve(2);
  delta.emplace("type", tool ? "input_json_delta" : "text_delta");
  delta.emplace(tool ? "partial_json" : "text", std::move(text));
  bj::object data;
  data.reserve(3);
  data.emplace("type", "content_block_delta");
  data.emplace("index", index);
  data.emplace("delta", std::move(delta));
  SseEvent event;
  event.event = "content_block_delta";
  write_data(data, event.data);
  return event;
}

std::vector<SseEvent> MessagesStream::on_end() {
  std::vector<SseEvent> out;
  while (!blocks_.empty()) {
    if (auto held = flush_block(blocks_.begin()->first)) out.push_back(std::move(*held));
  }
  return out;
}

std::string restore_args(const RestoreCtx& ctx, std::string_view text, Report& report) {
  if (auto parsed = kelp_text::json::parse(text)) {
    const Report r = ctx.engine->restore_json(ctx.scope, *parsed, kelp_engine::user_data());
    report.merge(r);
    // Written over the model's own text: the writer alone would change numbers the reader cannot
    // hold exactly (wide integers, long decimals), which the local tool must get as sent.
    if (r.restored == 0) return std::string(text);
    return kelp_text::json::write_over(text, *parsed);
  }
  // Cut off or otherwise not JSON: restored as text, each value escaped as inside a JSON string.
  kelp_engine::Restored r = ctx.engine->restore_after(ctx.scope, std::nullopt, text, kelp_engine::Insert::json_string);
  report.merge(r.report);
  return std::move(r.text);
}

}  // namespace kelp_adapters::anthropic
