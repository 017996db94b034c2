#include "adapters/chatgpt_web.h"

#include <boost/json.hpp>

#include "adapters/body.h"
#include "adapters/request_line.h"
#include "engine/engine.h"
#include "text/json.h"
#include "text/unicode.h"

namespace kelp_adapters::chatgpt_web {

namespace bj = boost::json;

bool is_send(std::string_view method, std::string_view path) {
  if (!method_is(method, "POST")) return false;
  const std::string_view p = without_query(path);
  return p == "/backend-api/conversation" || p == "/backend-api/f/conversation" ||
         p == "/backend-api/conversation/prepare" || p == "/backend-api/f/conversation/prepare";
}

std::optional<std::string_view> conversation_record_id(std::string_view method, std::string_view path) {
  if (!method_is(method, "GET")) return std::nullopt;
  std::string_view rest = without_query(path);
  constexpr std::string_view kList = "/backend-api/conversations/";
  constexpr std::string_view kOne = "/backend-api/conversation/";
  if (rest.starts_with(kList)) {
    rest.remove_prefix(kList.size());
  } else if (rest.starts_with(kOne)) {
    rest.remove_prefix(kOne.size());
  } else {
    return std::nullopt;
  }
  // "/messages" goes only after an id and a "/": a conversation called "messages" keeps its name.
  constexpr std::string_view kMessages = "/messages";
  if (rest.size() >= kMessages.size() && rest.ends_with(kMessages)) rest.remove_suffix(kMessages.size());
  if (rest.empty() || rest.find('/') != std::string_view::npos || rest == "prepare") return std::nullopt;
  return rest;
}

bool is_sidebar(std::string_view method, std::string_view path) {
  return method_is(method, "GET") && without_query(path) == "/backend-api/conversations";
}

std::optional<std::string> request_conversation_id(const bj::value& body) {
  const bj::object* o = body.if_object();
  if (o == nullptr) return std::nullopt;
  auto id = string_member(*o, "conversation_id");
  if (!id || id->empty()) return std::nullopt;
  return std::string(*id);
}

void visit_parts(const bj::value& value, bool& flag) {
  if (const bj::array* a = value.if_array()) {
    for (const bj::value& v : *a) visit_parts(v, flag);
    return;
  }
  const bj::object* o = value.if_object();
  const bj::object* content = o ? object_member(*o, "content") : nullptr;
  const bj::value* parts = content ? content->if_contains("parts") : nullptr;
  if (parts == nullptr || !parts->is_array()) return;
  for (const bj::value& part : parts->get_array()) {
    if (part.is_string() && !kelp_text::unicode::trim(std::string_view(part.get_string())).empty()) flag = true;
  }
}

bool has_user_text(const bj::value& body) {
  bool flag = false;
  const bj::object* o = body.if_object();
  if (o == nullptr) return false;
  if (const bj::value* messages = o->if_contains("messages")) visit_parts(*messages, flag);
  if (const bj::value* partial = o->if_contains("partial_query")) visit_parts(*partial, flag);
  return flag;
}

kelp_engine::KeyAction RequestPolicy::action(const bj::object&, std::string_view key) const {
  static constexpr NameSet<5> kWalked({"messages", "content", "parts", "text", "partial_query"});
  return kWalked.contains(key) ? kelp_engine::KeyAction::walk : kelp_engine::KeyAction::skip;
}

const RequestPolicy& request_policy() {
  static const RequestPolicy policy;
  return policy;
}

kelp::expected<kelp_engine::Report, std::string> redact_request(const kelp_engine::Engine& engine,
                                                                const kelp_engine::ScopeId& scope, bj::value& body) {
  return redact_json_in_place(engine, scope, body, request_policy());
}

RewrittenBody restore_conversation(const kelp_engine::Engine& engine, const kelp_engine::ScopeId& scope,
                                   std::string_view bytes) {
  return restore_json_body(engine, scope, bytes, kelp_engine::walk_all());
}

RestoredList restore_sidebar(std::string_view bytes, const TitleRestorer& restore_title) {
  auto value = kelp_text::json::parse(bytes);
  if (!value) return RestoredList{std::string(bytes), 0};
  std::size_t restored = 0;
  bj::object* list = value->if_object();
  bj::value* items = list ? list->if_contains("items") : nullptr;
  if (items != nullptr && items->is_array()) {
    for (bj::value& item : items->get_array()) {
      bj::object* entry = item.if_object();
      if (entry == nullptr) continue;
      auto id = string_member(*entry, "id");
      bj::value* title = entry->if_contains("title");
      if (!id || title == nullptr || !title->is_string()) continue;
      kelp_engine::Restored r = restore_title(*id, std::string_view(title->get_string()));
      *title = bj::string(r.text);
      restored += r.report.restored;
    }
  }
  return RestoredList{kelp_text::json::write(*value), restored};
}

}  // namespace kelp_adapters::chatgpt_web
