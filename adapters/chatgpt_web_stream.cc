#include <boost/json.hpp>

#include "adapters/body.h"
#include "adapters/chatgpt_web.h"
#include "engine/engine.h"
#include "text/json.h"
#include "text/unicode.h"

namespace kelp_adapters::chatgpt_web {

namespace bj = boost::json;

namespace {

// A delta event by its data alone: an object with "v" whose members are all among c, o, p, v.
bool delta_shaped(const bj::object& o) {
  if (!o.contains("v")) return false;
  for (const auto& kv : o) {
    const std::string_view k = kv.key();
    if (k != "c" && k != "o" && k != "p" && k != "v") return false;
  }
  return true;
}

}  // namespace

SseEvent append_event(std::string_view path, std::string_view text) {
  SseEvent e;
  e.event = "delta";
  e.data.reserve(path.size() + text.size() + 32);
  e.data = "{\"p\":";
  kelp_text::json::write_string(path, e.data);
  e.data += ",\"o\":\"append\",\"v\":";
  kelp_text::json::write_string(text, e.data);
  e.data.push_back('}');
  return e;
}

ReplyStream::ReplyStream(std::shared_ptr<const kelp_engine::Engine> engine, kelp_engine::ScopeId scope)
    : scope_(std::move(scope)), engine_(std::move(engine)) {}

kelp_engine::Report ReplyStream::report() const {
  kelp_engine::Report r = stream_report_;
  for (const auto& [path, restorer] : restorers_) r.merge(restorer.report());
  return r;
}

void ReplyStream::restore_whole(bj::value& value) {
  stream_report_.merge(engine_->restore_json(scope_, value, kelp_engine::walk_all()));
}

std::optional<std::string> ReplyStream::finish_path(const std::string& path) {
  auto it = restorers_.find(path);
  if (it == restorers_.end()) return std::nullopt;
  std::string text = it->second.finish(*engine_, scope_);
  stream_report_.merge(it->second.report());
  restorers_.erase(it);
  if (text.empty()) return std::nullopt;
  return text;
}

void ReplyStream::flush_all(std::vector<SseEvent>& out) {
  while (!restorers_.empty()) {
    const std::string path = restorers_.begin()->first;
    if (auto text = finish_path(path)) {
      out.push_back(append_event(path, *text));
      last_out_ = Op{path, "append"};
    }
  }
}

void ReplyStream::on_event(SseEvent event, std::vector<SseEvent>& out) {
  const std::string_view trimmed = kelp_text::unicode::trim(event.data);
  if (trimmed.empty()) {
    // A keep-alive: what is held may still become a placeholder with the next event, and the
    // restorers already let go of everything that cannot.
    out.push_back(std::move(event));
    return;
  }
  if (trimmed == "[DONE]") {
    flush_all(out);
    out.push_back(std::move(event));
    return;
  }
  auto parsed = read_data(trimmed);
  if (!parsed || parsed->is_string()) {
    // Passed on as it came: what is held goes first, so the text keeps its order.
    flush_all(out);
    out.push_back(std::move(event));
    return;
  }
  bj::value& value = *parsed;
  bj::object* obj = value.if_object();

  if (!conversation_id_ && obj != nullptr) {
    const bj::value* id = obj->if_contains("conversation_id");
    if (id == nullptr) {
      const bj::object* v = object_member(*obj, "v");
      id = v ? v->if_contains("conversation_id") : nullptr;
    }
    if (id != nullptr && id->is_string() && !id->get_string().empty()) conversation_id_ = std::string(id->get_string());
  }

  // Data that is not an object carries no operation, whatever the event is named.
  const bool delta = obj != nullptr && (event.event == "delta" || delta_shaped(*obj));
  if (!delta) {
    if (obj != nullptr) {
      auto type = string_member(*obj, "type");
      if (type == "conversation_detail_metadata" || type == "message_stream_complete") flush_all(out);
    }
    restore_whole(value);
    out.push_back(with_data(std::move(event), value));
    return;
  }

  const bool explicit_op = obj->contains("p") || obj->contains("o");
  const auto p = string_member(*obj, "p");
  const auto o = string_member(*obj, "o");
  Op op;
  if (o) {
    op = Op{std::string(p ? *p : last_in_ ? std::string_view(last_in_->first) : std::string_view()), std::string(*o)};
  } else if (p) {
    op = Op{std::string(*p), "replace"};
  } else if (!last_in_) {
    ++unknown_events_;
    restore_whole(value);
    out.push_back(with_data(std::move(event), value));
    return;
  } else {
    op = *last_in_;
  }
  last_in_ = op;
  if (op.first.empty() && op.second == "add") flush_all(out);

  bj::value taken;
  if (bj::value* v = obj->if_contains("v")) taken = std::exchange(*v, nullptr);
  (*obj)["v"] = apply_op(op.first, op.second, std::move(taken), out);
  if (!explicit_op && last_out_ != op) {
    obj->emplace("p", op.first);
    obj->emplace("o", op.second);
  } else if (o && !obj->contains("p") && (!last_out_ || last_out_->first != op.first)) {
    // It names its operation but takes its path from the one before: since our own appends came
    // in between, the page would apply it to their path.
    obj->emplace("p", op.first);
  }
  last_out_ = op;
  out.push_back(with_data(std::move(event), value));
}

bj::value ReplyStream::apply_op(const std::string& path, std::string_view op, bj::value value,
                                std::vector<SseEvent>& events) {
  if (op == "add" || op == "replace") {
    if (auto text = finish_path(path)) {
      events.push_back(append_event(path, *text));
      last_out_ = Op{path, "append"};
    }
    restore_whole(value);
    return value;
  }
  if (op == "append" && value.is_string()) {
    auto it = restorers_.find(path);
    if (it == restorers_.end()) it = restorers_.emplace(path, kelp_engine::StreamRestorer()).first;
    return bj::string(it->second.push(*engine_, scope_, std::string_view(value.get_string())));
  }
  if (op == "patch" && value.is_array()) {
    bj::array patched;
    patched.reserve(value.get_array().size());
    for (bj::value& element : value.get_array()) {
      bj::object* sub = element.if_object();
      if (sub == nullptr) {
        patched.push_back(std::move(element));
        continue;
      }
      const std::string sub_path(string_member(*sub, "p").value_or(""));
      const std::string sub_op(string_member(*sub, "o").value_or("replace"));
      if (sub_op != "append") {
        // Whatever is held goes out before a sub-operation that changes something else.
        while (!restorers_.empty()) {
          const std::string held = restorers_.begin()->first;
          auto text = finish_path(held);
          if (!text) continue;
          bj::object release;
          release.reserve(3);
          release.emplace("p", held);
          release.emplace("o", "append");
          release.emplace("v", std::move(*text));
          patched.emplace_back(std::move(release));
        }
      }
      // Written in place: erasing a member would move the last one into its slot.
      bj::value v;
      if (bj::value* found = sub->if_contains("v")) v = std::exchange(*found, nullptr);
      (*sub)["v"] = apply_op(sub_path, sub_op, std::move(v), events);
      patched.push_back(std::move(element));
    }
    return patched;
  }
  restore_whole(value);
  return value;
}

}  // namespace kelp_adapters::chatgpt_web
