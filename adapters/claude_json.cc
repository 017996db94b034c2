#include "adapters/claude_json.h"

#include <boost/json.hpp>
#include <variant>

#include "adapters/anthropic.h"
#include "adapters/body.h"
#include "engine/engine.h"
#include "text/json.h"

namespace kelp_adapters::claude_json {

namespace bj = boost::json;

namespace {

const kelp_engine::KeyPolicy& record_policy() { return anthropic::MESSAGES.request_policy(); }

}  // namespace

kelp::expected<RewrittenBody, std::string> redact_json(const kelp_engine::Engine& engine,
                                                       const kelp_engine::ScopeId& scope, std::string_view bytes) {
  auto r = engine.redact_body(scope, bytes, record_policy());
  if (!r) {
    if (auto* message = std::get_if<std::string>(&r.error())) return kelp::make_unexpected(std::move(*message));
    return kelp::make_unexpected(std::get<kelp_engine::Error>(r.error()).message());
  }
  return RewrittenBody{std::move(r->text), std::move(r->report)};
}

RewrittenBody restore_json(const kelp_engine::Engine& engine, const kelp_engine::ScopeId& scope,
                           std::string_view bytes) {
  return restore_json_body(engine, scope, bytes, record_policy());
}

std::optional<std::string> first_session_message(std::string_view bytes) {
  auto value = kelp_text::json::parse(bytes);
  const bj::object* o = value ? value->if_object() : nullptr;
  if (o == nullptr) return std::nullopt;
  auto message = string_member(*o, "first_session_message");
  if (!message) return std::nullopt;
  return std::string(*message);
}

std::size_t restore_names(const kelp_engine::Engine& engine, const ScopeLookup& lookup, bj::value& entry) {
  bj::object* o = entry.if_object();
  if (o == nullptr) return 0;
  const bj::value* id = o->if_contains("uuid");
  if (id == nullptr) id = o->if_contains("session_id");
  if (id == nullptr || !id->is_string()) return 0;
  const kelp_engine::ScopeId scope = lookup(std::string_view(id->get_string()));
  std::size_t restored = 0;
  for (std::string_view name : {"name", "summary", "title"}) {
    bj::value* v = o->if_contains(name);
    if (v == nullptr || !v->is_string()) continue;
    kelp_engine::Restored r = engine.restore_text(scope, std::string_view(v->get_string()));
    *v = bj::string(r.text);
    restored += r.report.restored;
  }
  return restored;
}

RestoredList restore_sidebar(const kelp_engine::Engine& engine, const ScopeLookup& lookup, std::string_view bytes) {
  auto value = kelp_text::json::parse(bytes);
  if (!value) return RestoredList{std::string(bytes), 0};
  bj::array* entries = value->if_array();
  if (entries == nullptr) {
    if (bj::object* o = value->if_object()) {
      bj::value* data = o->if_contains("data");
      entries = data ? data->if_array() : nullptr;
    }
  }
  std::size_t restored = 0;
  if (entries != nullptr) {
    for (bj::value& entry : *entries) restored += restore_names(engine, lookup, entry);
  } else {
    restored = restore_names(engine, lookup, *value);
  }
  return RestoredList{kelp_text::json::write(*value), restored};
}

}  // namespace kelp_adapters::claude_json
