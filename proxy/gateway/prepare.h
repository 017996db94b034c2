#pragma once
// The request road's work on the body between the gates and the forwarding: whether a body is
// declared as JSON, which vault scope the exchange belongs to, the body as it is sent (redacted,
// scanned, or passed, by mode), and remembering which scope a provider's response id belongs to.
#include <boost/json/fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/adapter.h"
#include "adapters/request_skim.h"
#include "config/settings.h"
#include "engine/kind.h"
#include "platform/expected.h"
#include "proxy/core/activity_record.h"
#include "proxy/http/http_message.h"
#include "proxy/gateway/refusal.h"

namespace kelp_proxy {
class Core;
}

namespace kelp_proxy::handler {

// Bodies at least this long are redacted through cpu_bound.
inline constexpr std::size_t kCpuBoundBody = 65'536;

// Whether the first content-type value is visible ASCII and begins with "application/json".
// The media type is compared without regard to ASCII case ("Application/JSON" is JSON too).
bool is_json(const Headers& headers);

// The vault scope of an exchange: the profile "default" unless vault.scope is conversation;
// then, first match wins: the scope bound to the response this request continues (Responses
// only), a "thread-id" header, the body's "prompt_cache_key", the adapter's conversation hint,
// else the default. Never fails; a vault error falls through to the next rule.
kelp_engine::ScopeId choose_scope(Core& core, kelp_config::Scope scope_setting, const kelp_adapters::Adapter& adapter,
                                  const boost::json::value* document, std::string_view path, const Headers& headers);
// The same from the facts read of the body (none: no JSON body), the hint among them when the
// setting is conversation.
kelp_engine::ScopeId scope_for(Core& core, kelp_config::Scope scope_setting, const kelp_adapters::Adapter& adapter,
                               const kelp_adapters::RequestFacts* facts, std::string_view path, const Headers& headers);

// The body to send, by mode: passed as it came (off), scanned and sent unchanged (audit), or
// redacted so that only redacted strings change (redact): from the body's own bytes in one pass,
// or, when documents were read into `document` (record.documents) or a note is to be added, in the
// document and written over the client's own text; both give the same bytes. `document` is the
// body as parsed, and is not to be used afterwards (the pass lets it go). Fills the record's
// redacted counts, outcome and error. Refuses only in mode redact with behavior.fail_closed on,
// when redaction failed or a rule could not search the whole body.
kelp::expected<std::string, Refusal> prepare_body(Core& core, const kelp_config::Settings& settings,
                                                  const kelp_adapters::Adapter& adapter, kelp_config::Mode mode,
                                                  const kelp_engine::ScopeId& scope, boost::json::value* document,
                                                  std::string raw, ActivityRecord& record);
// The same for a body known to be JSON text (`json`) that was read without a document unless
// `document` is given: the audit scan and the privacy note need one, redaction from the bytes
// does not. `tape`: the body as the skim read it (skim_request), walked by the redaction from the
// bytes where it holds them, rather than read again, and let go of then.
kelp::expected<std::string, Refusal> prepare_body(Core& core, const kelp_config::Settings& settings,
                                                  const kelp_adapters::Adapter& adapter, kelp_config::Mode mode,
                                                  const kelp_engine::ScopeId& scope, bool json,
                                                  boost::json::value* document, std::string raw,
                                                  ActivityRecord& record, kelp_engine::JsonTape* tape = nullptr);

// Remembers that `response_id` was answered in `scope`; a vault failure is only logged.
void bind(Core& core, std::string_view response_id, const kelp_engine::ScopeId& scope);

}  // namespace kelp_proxy::handler
