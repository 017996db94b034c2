#include "adapters/openai_chat.h"

#include <boost/json.hpp>

#include "adapters/body.h"
#include "adapters/documents.h"
#include "adapters/generic.h"

namespace kelp_adapters::openai_chat {

namespace bj = boost::json;

namespace {

// "user" and "safety_identifier" are not among them: applications put the person's e-mail
// address there, which is redacted like any text (an opaque id has nothing to find).
constexpr NameSet<22> kProtocol({"id",           "role",          "type",
                                 "name",         "file",
                                 "model",        "usage",         "object",
                                 "created",      "logprobs",      "metadata",
                                 "tool_call_id", "service_tier",  "finish_reason",
                                 "system_fingerprint", "prompt_cache_key", "reasoning_effort",
                                 "tool_choice",  "modalities",
                                 "stream_options",     "image_url",        "input_audio"});

}  // namespace

const ChatCompletions CHAT_COMPLETIONS;

const ProtocolPolicy& chat_policy(bool tool_arguments) {
  static const ProtocolPolicy on(kProtocol.names(), true), off(kProtocol.names(), false);
  return tool_arguments ? on : off;
}

bool ChatCompletions::unsupported_part(const bj::object& object) const {
  return type_is_one_of(object, {"image_url", "input_audio", "file"});
}

std::optional<std::string> ChatCompletions::conversation_hint(const bj::value& body) const {
  const bj::object* o = body.if_object();
  const bj::value* messages = o ? o->if_contains("messages") : nullptr;
  if (messages == nullptr || !messages->is_array()) return std::nullopt;
  const bj::object* system = nullptr;
  const bj::object* user = nullptr;
  for (const bj::value& m : messages->get_array()) {
    const bj::object* mo = m.if_object();
    if (mo == nullptr) continue;
    const auto role = string_member(*mo, "role");
    if (!role) continue;
    if (system == nullptr && (*role == "developer" || *role == "system")) system = mo;
    if (user == nullptr && *role == "user") user = mo;
    if (system != nullptr && user != nullptr) break;
  }
  return hint({system ? system->if_contains("content") : nullptr, user ? user->if_contains("content") : nullptr});
}

bj::value ChatCompletions::error_body(ErrorKind kind, std::string_view message) const {
  return generic::openai_error(kind, message);
}

bool ChatCompletions::prepend_instruction(bj::value& body, std::string_view note) const {
  bj::object* o = body.if_object();
  bj::value* messages = o ? o->if_contains("messages") : nullptr;
  if (messages == nullptr || !messages->is_array()) return false;
  bj::array& list = messages->get_array();
  std::string_view role = "system";
  if (!list.empty() && list[0].is_object() && string_member(list[0].get_object(), "role") == "developer") {
    role = "developer";
  }
  bj::object message;
  message.reserve(2);
  message.emplace("role", role);
  message.emplace("content", note);
  list.insert(list.begin(), std::move(message));
  return true;
}

std::optional<DocumentRef> ChatCompletions::inline_document(const bj::object& object) const {
  if (string_member(object, "type") != "file") return std::nullopt;
  const bj::object* file = object_member(object, "file");
  if (file == nullptr) return std::nullopt;
  auto data = string_member(*file, "file_data");
  if (!data) return std::nullopt;
  return DocumentRef{*data, string_member(*file, "filename")};
}

void ChatCompletions::replace_document(bj::value& at, std::string_view markdown,
                                       std::optional<std::string_view> name) const {
  bj::object part;
  part.reserve(2);
  part.emplace("type", "text");
  part.emplace("text", document_text(markdown, name));
  at = std::move(part);
}

}  // namespace kelp_adapters::openai_chat
