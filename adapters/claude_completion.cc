#include "adapters/claude_completion.h"

#include <boost/json.hpp>

#include "adapters/body.h"
#include "adapters/request_line.h"
#include "adapters/web_body.h"
#include "engine/engine.h"
#include "text/unicode.h"

namespace kelp_adapters::claude_completion {

namespace bj = boost::json;

kelp_engine::KeyAction RequestPolicy::action(const bj::object&, std::string_view key) const {
  return key == "prompt" || key == "attachments" || key == "extracted_content" ? kelp_engine::KeyAction::walk
                                                                                : kelp_engine::KeyAction::skip;
}

const RequestPolicy& request_policy() {
  static const RequestPolicy policy;
  return policy;
}

bool has_prompt(const bj::value& body) {
  const bj::object* o = body.if_object();
  if (o == nullptr) return false;
  if (auto prompt = string_member(*o, "prompt"); prompt && !kelp_text::unicode::trim(*prompt).empty()) return true;
  const bj::value* attachments = o->if_contains("attachments");
  if (attachments == nullptr || !attachments->is_array()) return false;
  for (const bj::value& a : attachments->get_array()) {
    const bj::object* attachment = a.if_object();
    if (attachment != nullptr && string_member(*attachment, "extracted_content")) return true;
  }
  return false;
}

kelp::expected<kelp_engine::Report, std::string> redact_request(const kelp_engine::Engine& engine,
                                                                const kelp_engine::ScopeId& scope, bj::value& body) {
  return redact_json_in_place(engine, scope, body, request_policy());
}

std::optional<std::string_view> completion_conversation_id(std::string_view method, std::string_view path) {
  if (!method_is(method, "POST")) return std::nullopt;
  constexpr std::string_view kMarker = "/chat_conversations/";
  std::string_view rest = without_query(path);
  const std::size_t at = rest.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(at + kMarker.size());
  rest = rest.substr(0, rest.find(kMarker));
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  const std::string_view call = rest.substr(slash + 1);
  if (call != "completion" && call != "retry_completion") return std::nullopt;
  return rest.substr(0, slash);
}

}  // namespace kelp_adapters::claude_completion
