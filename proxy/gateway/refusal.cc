#include "proxy/gateway/refusal.h"

#include <boost/json/value.hpp>

#include "proxy/core/core.h"
#include "text/json.h"

namespace kelp_proxy::handler {

namespace {

struct Row {
  std::string_view code;
  std::uint16_t status;
  ErrorKind kind;
  std::string_view message;  // "{}" is the provider
};

constexpr std::string_view kNoModel =
    "name detection is turned on but its model is not installed; download it on the Rules screen or turn name "
    "detection off";

const Row& row(Code code) {
  static const std::string ner = std::string(kNoModel) + ". The request was not sent.";
  static const Row rows[] = {
      {"proxy_paused", 503, ErrorKind::refused, "Kelp is paused."},
      {"provider_disabled", 403, ErrorKind::refused, "The {} provider is turned off in Kelp."},
      {"too_large", 413, ErrorKind::too_large, "The request body is larger than the proxy allows."},
      {"not_json", 415, ErrorKind::invalid_request, "Only JSON request bodies are supported."},
      {"invalid_json", 400, ErrorKind::invalid_request, "The request body is not valid JSON, so it was not forwarded."},
      {"blocked_unsupported", 422, ErrorKind::unsupported, ""},
      {"redaction_failed", 500, ErrorKind::internal, "Redaction failed, so the request was not sent."},
      {"ner_unavailable", 500, ErrorKind::internal, ner},
      {"upstream_unreachable", 502, ErrorKind::upstream, "Kelp could not reach the {} API."},
      {"upstream_cut", 502, ErrorKind::upstream, "The {} API response was cut off."},
      {"unreadable_body", 400, ErrorKind::invalid_request, "The request body could not be read."},
      {"invalid_path", 400, ErrorKind::invalid_request,
       "Kelp does not forward request paths with \".\" or \"..\" segments."},
  };
  return rows[static_cast<std::size_t>(code)];
}

}  // namespace

std::string_view code_text(Code code) { return row(code).code; }

Refusal refusal(Code code, std::string_view provider, std::string blocked_message) {
  const Row& r = row(code);
  Refusal out;
  out.code = r.code;
  out.status = r.status;
  out.kind = r.kind;
  if (code == Code::blocked_unsupported) {
    out.message = std::move(blocked_message);
  } else if (auto at = r.message.find("{}"); at != std::string_view::npos) {
    out.message = std::string(r.message.substr(0, at)) + std::string(provider) + std::string(r.message.substr(at + 2));
  } else {
    out.message = std::string(r.message);
  }
  return out;
}

std::string unreadable_document_message(std::string_view doc_error) {
  return "An attached PDF could not be read for redaction: " + std::string(doc_error) + ". The request was not sent.";
}

HttpResponse error_response(const kelp_adapters::Adapter& adapter, std::uint16_t status, ErrorKind kind,
                            std::string_view message) {
  return HttpResponse::whole(status, "application/json", kelp_text::json::write(adapter.error_body(kind, message)));
}

HttpResponse refuse(Core& core, const kelp_adapters::Adapter& adapter, ActivityRecord record, const Refusal& r) {
  record.outcome = r.kind == ErrorKind::upstream || r.kind == ErrorKind::internal ? Outcome::error : Outcome::blocked;
  record.error = std::string(r.code);
  core.record(std::move(record));
  return error_response(adapter, r.status, r.kind, r.message);
}

}  // namespace kelp_proxy::handler
