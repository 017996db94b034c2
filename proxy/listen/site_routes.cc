#include "proxy/listen/site_routes.h"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>

#include "adapters/anthropic.h"
#include "adapters/claude_completion.h"
#include "adapters/claude_json.h"
#include "adapters/claude_web.h"
#include "adapters/claude_web_session.h"
#include "proxy/core/clock.h"
#include "proxy/core/core.h"
#include "proxy/core/web_host.h"
#include "proxy/listen/forward.h"
#include "proxy/listen/upload.h"
#include "text/json.h"
#include "web/routes.h"

namespace kelp_proxy::listen {

namespace {

using kelp_config::Mode;

constexpr std::string_view kForwarded = "redaction_failed_forwarded";
constexpr std::string_view kFailed = "redaction_failed";
constexpr std::string_view kUnsearched = "a rule could not search part of the request";

KindCounts counts_of(const kelp_engine::Report& report) {
  KindCounts out;
  for (const auto& [kind, n] : report.kinds) out[kind] += n;
  return out;
}

// The failure rule of both rewrites: refused with `status` and `text` while fail_closed is on,
// else sent unchanged and noted.
kelp::expected<std::string, HttpResponse> failed(Core& core, RouteNotes& notes, std::string_view body,
                                                 std::uint16_t status, std::string_view text,
                                                 std::string_view error) {
  notes.redacted.clear();
  if (core.config()->settings.behavior.fail_closed) {
    spdlog::error("redaction failed; request blocked error=\"{}\"", error);
    notes.outcome = Outcome::error;
    notes.code = std::string(kFailed);
    return kelp::unexpected(plain(status, text));
  }
  spdlog::error("redaction failed; forwarding because fail_closed is off error=\"{}\"", error);
  notes.outcome = Outcome::warned;
  notes.code = std::string(kForwarded);
  return std::string(body);
}

void count_scan(const kelp_engine::Engine& engine, std::string_view text, KindCounts& counts) {
  if (auto matches = engine.scan(text))
    for (const kelp_engine::Match& m : *matches) ++counts[std::string(m.kind.name())];
}

// Audit mode: what would be redacted is counted, the body goes as it came.
std::string audited(RouteNotes& notes, std::string_view body) {
  if (!notes.redacted.empty()) notes.outcome = Outcome::audited;
  return std::string(body);
}

}  // namespace

kelp_web::scopes::ChatScope chat_scope(Core& core, std::string_view body) {
  web::VaultScopes scopes(core.vault);
  return kelp_web::scopes::chat_scope(body, *core.engine, scopes, core.config()->settings.behavior.fail_closed);
}

kelp_engine::ScopeId title_scope(Core& core, std::string_view body) {
  web::VaultScopes scopes(core.vault);
  return kelp_web::scopes::title_scope(body, scopes, web::mono_ms());
}

void remember_prompts(std::string_view body, const kelp_engine::ScopeId& scope) {
  kelp_web::scopes::remember_prompts(body, scope, web::mono_ms());
}

kelp_engine::ScopeId record_scope(Core& core, RecordRoute route, std::string_view path, std::string_view body) {
  switch (route) {
    case RecordRoute::title:
      return title_scope(core, body);
    case RecordRoute::conversation:
      return core.vault->conversation_scope(kelp_web::routes::conversation_record_id(path).value_or(""));
    case RecordRoute::session:
      return core.vault->conversation_scope(kelp_web::routes::session_id(path).value_or(kSessionUnknown));
  }
  return core.vault->conversation_scope(kSessionUnknown);
}

kelp::expected<std::string, HttpResponse> chat_rewrite(Core& core, RouteNotes& notes, std::string_view body) {
  notes.received = std::string(body);
  if (notes.mode == Mode::audit) {
    // Audit never holds a message back, whatever the conversation, and leaves no trace of it.
    for (const std::string& text : kelp_adapters::claude_web::text_values(body))
      count_scan(*core.engine, text, notes.redacted);
    return audited(notes, body);
  }
  const auto id = kelp_adapters::claude_web::conversation_id(body);
  if (id) upload::seen_chat(*id);
  const auto found = chat_scope(core, body);
  switch (found.kind) {
    case kelp_web::scopes::ChatScope::NoPrompt:
      return std::string(body);
    case kelp_web::scopes::ChatScope::Unknown:
      notes.outcome = Outcome::warned;
      notes.code = std::string(kForwarded);
      return std::string(body);
    case kelp_web::scopes::ChatScope::UnknownRefused:
      notes.outcome = Outcome::error;
      notes.code = std::string(kFailed);
      return kelp::unexpected(plain(500, kChatRefused));
    case kelp_web::scopes::ChatScope::Scoped:
      break;
  }
  // Documents uploaded for this message move into a new chat before its first value is numbered.
  if (id) upload::settle_uploads(core, *id, found.scope);
  remember_prompts(body, found.scope);
  // A compressed frame may inflate to no more than a body may be.
  kelp_adapters::claude_web::ChatSession session(core.engine, found.scope, static_cast<std::size_t>(max_body(core)));
  auto redacted = session.redact_strict(body);
  if (!redacted) return failed(core, notes, body, 500, kChatRefused, redacted.error());
  // Text a rule could not search may hold a value: the same as a failed redaction.
  if (redacted->report.unsearched != 0) return failed(core, notes, body, 500, kChatRefused, kUnsearched);
  notes.redacted = counts_of(redacted->report);
  return std::move(redacted->body);
}

kelp::expected<std::string, HttpResponse> completion_rewrite(Core& core, RouteNotes& notes, std::string_view id,
                                                             std::string_view body) {
  namespace completion = kelp_adapters::claude_completion;
  notes.received = std::string(body);
  notes.scope = core.vault->conversation_scope(id);
  auto json = kelp_text::json::parse(body);
  if (notes.mode == Mode::audit) {
    if (json)
      if (auto scanned = core.engine->scan_json(*json, completion::request_policy())) notes.redacted = counts_of(*scanned);
    return audited(notes, body);
  }
  upload::seen_chat(std::string(id));
  if (!json) return failed(core, notes, body, 400, kRecordRefused, "the completion request is not JSON");
  // Documents uploaded for this message take their numbers into this chat before its values are.
  upload::settle_uploads(core, id, *notes.scope);
  if (!completion::has_prompt(*json)) return std::string(body);
  auto report = completion::redact_request(*core.engine, *notes.scope, *json);
  if (!report) return failed(core, notes, body, 400, kRecordRefused, report.error());
  if (report->unsearched != 0) return failed(core, notes, body, 400, kRecordRefused, kUnsearched);
  notes.redacted = counts_of(*report);
  if (report->redacted == 0) return std::string(body);
  return kelp_text::json::write(*json);
}

kelp::expected<std::string, HttpResponse> record_rewrite(Core& core, RouteNotes& notes, RecordRoute route,
                                                         std::string_view path, std::string_view body) {
  notes.received = std::string(body);
  notes.scope = record_scope(core, route, path, body);
  if (notes.mode == Mode::audit) {
    if (auto json = kelp_text::json::parse(body))
      if (auto scanned = core.engine->scan_json(*json, kelp_adapters::anthropic::MESSAGES.request_policy()))
        notes.redacted = counts_of(*scanned);
    return audited(notes, body);
  }
  auto redacted = kelp_adapters::claude_json::redact_json(*core.engine, *notes.scope, body);
  if (!redacted) return failed(core, notes, body, 400, kRecordRefused, redacted.error());
  if (redacted->report.unsearched != 0) return failed(core, notes, body, 400, kRecordRefused, kUnsearched);
  notes.redacted = counts_of(redacted->report);
  return std::move(redacted->body);
}

}  // namespace kelp_proxy::listen
