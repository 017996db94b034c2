#include "proxy/gateway/prepare.h"

#include <spdlog/spdlog.h>

#include <boost/json/value.hpp>
#include <variant>

#include "net/text.h"
#include "proxy/core/core.h"
#include "text/json.h"
#include "text/unicode.h"

namespace kelp_proxy::handler {

namespace bj = boost::json;
using kelp_config::Mode;
using kelp_engine::ScopeId;

namespace {

constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kResponsesPrefix = "v1/responses/";

std::optional<std::string_view> nonblank(std::string_view text) {
  std::string_view t = kelp_text::unicode::trim(text);
  if (t.empty()) return std::nullopt;
  return t;
}

// The response id a Responses request continues: the body's, else the one in the path.
std::optional<std::string> continued_response(const kelp_adapters::RequestFacts* facts, std::string_view path) {
  if (facts && facts->previous_response_id) return facts->previous_response_id;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (!path.starts_with(kResponsesPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kResponsesPrefix.size());
  return std::string(rest.substr(0, rest.find('/')));
}

KindCounts kind_counts(const kelp_engine::Report& report) {
  KindCounts out;
  for (const auto& [kind, n] : report.kinds) out.emplace(kind, n);
  return out;
}

}  // namespace

bool is_json(const Headers& headers) {
  auto type = first_value(headers, "content-type");
  if (!type || !visible_ascii(*type) || type->size() < kJsonType.size()) return false;
  return kelp_net::iequals(type->substr(0, kJsonType.size()), kJsonType);
}

ScopeId choose_scope(Core& core, kelp_config::Scope scope_setting, const kelp_adapters::Adapter& adapter,
                     const bj::value* document, std::string_view path, const Headers& headers) {
  if (!document) return scope_for(core, scope_setting, adapter, nullptr, path, headers);
  const kelp_adapters::RequestFacts facts =
      kelp_adapters::request_facts(adapter, *document, scope_setting == kelp_config::Scope::conversation);
  return scope_for(core, scope_setting, adapter, &facts, path, headers);
}

ScopeId scope_for(Core& core, kelp_config::Scope scope_setting, const kelp_adapters::Adapter& adapter,
                  const kelp_adapters::RequestFacts* facts, std::string_view path, const Headers& headers) {
  const ScopeId fallback = ScopeId::profile("default");
  if (scope_setting == kelp_config::Scope::profile) return fallback;

  if (auto id = continued_response(facts, path); id && adapter.name() == "openai_responses") {
    auto bound = core.vault->bound_scope(*id);
    if (bound && *bound) return std::move(**bound);
  }
  if (auto thread = first_value(headers, "thread-id"); thread && visible_ascii(*thread))
    if (auto t = nonblank(*thread)) return core.vault->conversation_scope(*t);
  if (facts) {
    if (facts->prompt_cache_key)
      if (auto key = nonblank(*facts->prompt_cache_key)) return core.vault->conversation_scope(*key);
    if (facts->conversation_hint) return core.vault->conversation_scope(*facts->conversation_hint);
  }
  return fallback;
}

kelp::expected<std::string, Refusal> prepare_body(Core& core, const kelp_config::Settings& settings,
                                                  const kelp_adapters::Adapter& adapter, Mode mode,
                                                  const ScopeId& scope, bj::value* document, std::string raw,
                                                  ActivityRecord& record) {
  return prepare_body(core, settings, adapter, mode, scope, document != nullptr, document, std::move(raw), record);
}

kelp::expected<std::string, Refusal> prepare_body(Core& core, const kelp_config::Settings& settings,
                                                  const kelp_adapters::Adapter& adapter, Mode mode,
                                                  const ScopeId& scope, bool json, bj::value* document,
                                                  std::string raw, ActivityRecord& record, kelp_engine::JsonTape* tape) {
  if (mode == Mode::off) {
    record.outcome = Outcome::passed;
    return raw;
  }
  if (mode == Mode::audit) {
    if (document) {
      auto scanned = core.engine->scan_json(*document, adapter.request_policy());
      if (scanned) {
        record.redacted = kind_counts(*scanned);
      } else {
        spdlog::warn("audit scan failed; the request is sent unchanged as usual in audit mode error=\"{}\"",
                     scanned.error().message());
        record.error = "audit_scan_failed";
      }
    }
    if (record.outcome == Outcome::sent) record.outcome = Outcome::audited;
    return raw;
  }
  if (!json) return raw;

  // The body is redacted from its own bytes while they still say what the document says (or
  // there is none), and no note is to be added to it; otherwise the document is redacted and
  // written over the body.
  const bool from_bytes = !document || (record.documents == 0 && !settings.behavior.explain_placeholders);
  std::string from_pass;
  auto report = [&]() -> kelp::expected<kelp_engine::Report, kelp_engine::Error> {
    if (!from_bytes) return core.engine->redact_json(scope, *document, adapter.request_policy());
    if (document) *document = nullptr;  // not needed past here, and several times the body's size: let go first
    auto redacted = tape ? core.engine->redact_body(scope, raw, adapter.request_policy(), std::move(*tape))
                         : core.engine->redact_body(scope, raw, adapter.request_policy());
    if (!redacted) {
      // The body parsed once already: a reader that now refuses it is a fault of ours.
      if (const auto* e = std::get_if<kelp_engine::Error>(&redacted.error())) return kelp::make_unexpected(*e);
      return kelp::make_unexpected(kelp_engine::Error::internal(std::get<std::string>(redacted.error())));
    }
    from_pass = std::move(redacted->text);
    return std::move(redacted->report);
  }();
  if (!report) {
    const kelp_engine::Error& e = report.error();
    if (settings.behavior.fail_closed) {
      spdlog::error("redaction failed; request blocked error=\"{}\"", e.message());
      return kelp::unexpected(
          refusal(e.type() == kelp_engine::Error::Type::no_model ? Code::ner_unavailable : Code::redaction_failed));
    }
    spdlog::error("redaction failed; forwarding unredacted because fail_closed is off error=\"{}\"", e.message());
    record.outcome = Outcome::warned;
    record.error = "redaction_failed_forwarded";
    return raw;
  }
  record.redacted = kind_counts(*report);
  if (report->unsearched != 0) {
    // A user's regular-expression rule ran out of its budget somewhere in the body, so a value
    // there may still be in clear: the request is treated as one whose redaction failed.
    if (settings.behavior.fail_closed) {
      spdlog::error("a regex rule could not search part of the request; request blocked unsearched_bytes={}",
                    report->unsearched);
      return kelp::unexpected(refusal(Code::redaction_failed));
    }
    spdlog::error(
        "a regex rule could not search part of the request; forwarding it because fail_closed is off "
        "unsearched_bytes={}",
        report->unsearched);
    record.outcome = Outcome::warned;
    record.error = "redaction_failed_forwarded";
  }
  if (!from_bytes && settings.behavior.explain_placeholders && report->redacted > 0) {
    const std::string example = core.engine->rules()->format.format("EMAIL", 1);
    adapter.prepend_instruction(*document, settings.behavior.privacy_note(example));
  }
  std::string out = from_bytes ? std::move(from_pass) : kelp_text::json::write_over(raw, *document);
  if (settings.logging.level == kelp_config::LogLevel::debug) spdlog::debug("redacted request body body={}", out);
  return out;
}

void bind(Core& core, std::string_view response_id, const ScopeId& scope) {
  auto bound = core.vault->bind_scope(response_id, scope);
  if (!bound) spdlog::warn("could not remember the response's scope error=\"{}\"", bound.error().message());
}

}  // namespace kelp_proxy::handler
