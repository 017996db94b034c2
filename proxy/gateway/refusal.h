#pragma once
// Refused exchanges of the provider road: the refusal record with its code, HTTP status, error
// kind and the sentence the API client's library shows, the answer in the provider's own error
// shape, and the step that records the exchange and answers.
#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/adapter.h"
#include "proxy/core/activity_record.h"
#include "proxy/http/http_message.h"

namespace kelp_proxy {
class Core;
}

namespace kelp_proxy::handler {

using kelp_adapters::ErrorKind;

// The codes of refused exchanges.
enum class Code : std::uint8_t {
  proxy_paused,
  provider_disabled,
  too_large,
  not_json,
  invalid_json,
  blocked_unsupported,
  redaction_failed,
  ner_unavailable,
  upstream_unreachable,
  upstream_cut,
  unreadable_body,  // the client's body broke off, stalled or was shorter than announced
  invalid_path,     // a "." or ".." segment, which the provider could resolve to another endpoint
};

// "proxy_paused", ...: what the activity log and the status keep; never part of an answer.
std::string_view code_text(Code code);

struct Refusal {
  std::string message;
  std::string_view code;
  std::uint16_t status = 0;
  ErrorKind kind = ErrorKind::invalid_request;
};

// The refusal of `code` with its own status, kind and message; `provider` ("anthropic",
// "openai") fills the messages that name it. blocked_unsupported takes its message from
// `blocked_message` (which of its three sentences applies is the road's business).
Refusal refusal(Code code, std::string_view provider = {}, std::string blocked_message = {});

// The three messages of blocked_unsupported.
std::string unreadable_document_message(std::string_view doc_error);
inline constexpr std::string_view kUnsupportedRouteMessage = "Kelp doesn't support this API route.";
inline constexpr std::string_view kUninspectableMessage =
    "The request contains images, files or audio, which Kelp can't inspect.";

// The answer alone: `status`, content type "application/json" and the adapter's error body for
// `kind` and `message`, as compact JSON. Nothing is recorded.
HttpResponse error_response(const kelp_adapters::Adapter& adapter, std::uint16_t status, ErrorKind kind,
                            std::string_view message);

// The road's refusal step: the record's outcome becomes error (kinds upstream and internal) or
// blocked (every other kind), its error the code; the core records it; the answer is
// error_response.
HttpResponse refuse(Core& core, const kelp_adapters::Adapter& adapter, ActivityRecord record, const Refusal& r);

}  // namespace kelp_proxy::handler
