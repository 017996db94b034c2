#include <boost/json.hpp>

#include "adapters/anthropic.h"
#include "adapters/body.h"
#include "adapters/openai_chat.h"
#include "engine/engine.h"
#include "text/json.h"
#include "text/unicode.h"

namespace kelp_adapters::openai_chat {

namespace bj = boost::json;

namespace {

constexpr std::string_view kTemplateMembers[] = {"id", "object", "created", "model", "system_fingerprint",
                                                 "service_tier"};

bool delta_is_empty(const bj::object& delta) {
  for (const auto& kv : delta) {
    const bj::value& v = kv.value();
    if (v.is_null()) continue;
    const std::string_view key = kv.key();
    if ((key == "content" || key == "refusal") && v.is_string() && v.get_string().empty()) continue;
    return false;
  }
  return true;
}

SseEvent chunk_event(const bj::object& chunk) {
  SseEvent event;
  write_data(chunk, event.data);
  return event;
}

}  // namespace

std::unique_ptr<StreamRewriter> ChatCompletions::stream_rewriter(RestoreCtx ctx) const {
  return std::make_unique<ChatStream>(std::move(ctx));
}

bool is_empty_choice(const bj::object& choice) {
  const bj::value* finish = choice.if_contains("finish_reason");
  if (finish != nullptr && !finish->is_null()) return false;
  const bj::value* logprobs = choice.if_contains("logprobs");
  if (logprobs != nullptr && !logprobs->is_null()) return false;
  const bj::object* delta = object_member(choice, "delta");
  return delta != nullptr && delta_is_empty(*delta);
}

ChatStream::ChatStream(RestoreCtx ctx) : ctx_(std::move(ctx)), template_(std::make_unique<bj::object>()) {}
ChatStream::~ChatStream() = default;

void ChatStream::rewrite_delta(std::uint64_t index, bj::object& delta) {
  Choice& choice = choices_[index];
  for (auto [name, restorer] : {std::pair{"content", &choice.content}, std::pair{"refusal", &choice.refusal}}) {
    bj::value* text = delta.if_contains(name);
    if (text == nullptr || !text->is_string()) continue;
    *text = bj::string(restorer->push(*ctx_.engine, ctx_.scope, std::string_view(text->get_string())));
  }
  if (!ctx_.restore_tool_arguments) return;
  bj::value* calls = delta.if_contains("tool_calls");
  if (calls == nullptr || !calls->is_array()) return;
  bj::array& list = calls->get_array();
  // Argument text is held whole until the choice finishes; entries left with nothing to say go.
  for (auto it = list.begin(); it != list.end();) {
    bj::object* call = it->if_object();
    if (call == nullptr) {
      ++it;
      continue;
    }
    const std::uint64_t at = index_member(*call, "index").value_or(0);
    bj::value* function_value = call->if_contains("function");
    bj::object* function = function_value ? function_value->if_object() : nullptr;
    bj::value* args = function ? function->if_contains("arguments") : nullptr;
    if (args != nullptr && args->is_string()) {
      choice.arguments[at] += std::string_view(args->get_string());
      *args = "";
    }
    const bool says = call->contains("id") || call->contains("type") || (function && function->contains("name")) ||
                      (args != nullptr && args->is_string() && !args->get_string().empty());
    it = says ? it + 1 : list.erase(it);
  }
  if (list.empty()) delta.erase("tool_calls");
}

std::optional<SseEvent> ChatStream::flush_choice(std::uint64_t index) {
  auto it = choices_.find(index);
  if (it == choices_.end()) return std::nullopt;
  Choice choice = std::move(it->second);
  choices_.erase(it);
  auto event = held_chunk(index, choice, true);
  report_.merge(choice.content.report());
  report_.merge(choice.refusal.report());
  return event;
}

std::optional<SseEvent> ChatStream::held_chunk(std::uint64_t index, Choice& choice, bool arguments) {
  std::string content = choice.content.finish(*ctx_.engine, ctx_.scope);
  std::string refusal = choice.refusal.finish(*ctx_.engine, ctx_.scope);

  bj::object delta;
  if (!content.empty()) delta.emplace("content", std::move(content));
  if (!refusal.empty()) delta.emplace("refusal", std::move(refusal));
  bj::array calls;
  for (const auto& [at, text] : choice.arguments) {
    if (!arguments || text.empty()) continue;
    bj::object function;
    function.emplace("arguments", anthropic::restore_args(ctx_, text, report_));
    bj::object call;
    call.reserve(2);
    call.emplace("index", at);
    call.emplace("function", std::move(function));
    calls.emplace_back(std::move(call));
  }
  if (!calls.empty()) delta.emplace("tool_calls", std::move(calls));
  if (delta.empty()) return std::nullopt;

  bj::object element;
  element.reserve(4);
  element.emplace("index", index);
  element.emplace("delta", std::move(delta));
  element.emplace("logprobs", nullptr);
  element.emplace("finish_reason", nullptr);
  bj::object chunk = *template_;
  bj::array choices;
  choices.emplace_back(std::move(element));
  chunk.emplace("choices", std::move(choices));
  return chunk_event(chunk);
}

std::vector<std::uint64_t> ChatStream::open_choices() const {
  std::vector<std::uint64_t> open;
  open.reserve(choices_.size());
  for (const auto& kv : choices_) open.push_back(kv.first);
  std::sort(open.begin(), open.end());
  return open;
}

std::vector<SseEvent> ChatStream::flush_all() {
  std::vector<SseEvent> out;
  for (std::uint64_t index : open_choices()) {
    if (auto e = flush_choice(index)) out.push_back(std::move(*e));
  }
  return out;
}

std::vector<SseEvent> ChatStream::on_event(SseEvent event) {
  // "[DONE]" and an error end the answer: everything held goes first. Other data passed on
  // unchanged gets the held text first (the choices stay open), so text keeps the order written;
  // an event without data (a keep-alive comment) carries nothing to order.
  std::vector<SseEvent> out;
  auto parsed = read_data(event.data);
  bj::object* chunk = parsed ? parsed->if_object() : nullptr;
  if (kelp_text::unicode::trim(event.data) == "[DONE]" || (chunk != nullptr && chunk->contains("error"))) {
    out = flush_all();
    out.push_back(std::move(event));
    return out;
  }
  if (chunk == nullptr) {
    if (!event.data.empty()) {
      for (std::uint64_t index : open_choices()) {
        if (auto e = held_chunk(index, choices_[index], false)) out.push_back(std::move(*e));
      }
    }
    out.push_back(std::move(event));
    return out;
  }
  if (auto object = string_member(*chunk, "object"); object && *object != "chat.completion.chunk") ++unknown_;
  for (std::string_view name : kTemplateMembers) {
    const bj::value* v = chunk->if_contains(name);
    if (v == nullptr) continue;
    bj::value* kept = template_->if_contains(name);
    if (kept == nullptr) {
      template_->emplace(name, *v);
    } else if (*kept != *v) {  // the same id and model come with every chunk: no copy then
      *kept = *v;
    }
  }

  bj::value* choices = chunk->if_contains("choices");
  if (choices != nullptr && choices->is_array()) {
    bj::array& list = choices->get_array();
    for (bj::value& item : list) {
      bj::object* element = item.if_object();
      if (element == nullptr) continue;
      const std::uint64_t index = index_member(*element, "index").value_or(0);
      const bj::value* finish = element->if_contains("finish_reason");
      const bool finished = finish != nullptr && !finish->is_null();
      bj::value* delta_value = element->if_contains("delta");
      bj::object* delta = delta_value ? delta_value->if_object() : nullptr;
      if (delta != nullptr) rewrite_delta(index, *delta);
      if (!finished) continue;
      auto flushed = flush_choice(index);
      if (!flushed) continue;
      if (delta != nullptr && !delta_is_empty(*delta)) {
        // The finishing chunk also brings new text (or a tool call's start) while some was held:
        // that part goes out first in a chunk of its own, then the held rest, and the finish_reason
        // after all of it.
        bj::object early;
        early.reserve(4);
        early.emplace("index", index);
        early.emplace("delta", std::move(*delta));
        bj::value* logprobs = element->if_contains("logprobs");
        early.emplace("logprobs", logprobs ? std::move(*logprobs) : bj::value(nullptr));
        if (logprobs != nullptr) *logprobs = nullptr;
        early.emplace("finish_reason", nullptr);
        *delta_value = bj::object();
        bj::object frame = *template_;
        bj::array one;
        one.emplace_back(std::move(early));
        frame.emplace("choices", std::move(one));
        out.push_back(chunk_event(frame));
      }
      out.push_back(std::move(*flushed));
    }
    for (auto it = list.begin(); it != list.end();) {
      const bj::object* element = it->if_object();
      it = element != nullptr && is_empty_choice(*element) ? list.erase(it) : it + 1;
    }
    if (list.empty() && !chunk->contains("usage")) return out;
  }
  out.push_back(with_data(std::move(event), *parsed));
  return out;
}

}  // namespace kelp_adapters::openai_chat
