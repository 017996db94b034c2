#include "adapters/anthropic.h"

#include <boost/json.hpp>

#include "adapters/body.h"
#include "text/unicode.h"

namespace kelp_adapters::anthropic {

namespace bj = boost::json;
using kelp_engine::KeyAction;

namespace {

// "encrypted_content" and "encrypted_index" are the provider's own ciphertext (web search results
// and their citations), sent back as received: a change breaks the request, and they hold nothing
// the user wrote in clear.
// "metadata" is not among them: its "user_id" is the application's name for the person, often
// their e-mail address, and is redacted like any text (an opaque id has nothing to find).
constexpr NameSet<17> kProtocol({"id", "role", "type", "model", "usage", "signature", "container",
                                 "media_type", "tool_use_id", "stop_reason", "service_tier", "cache_control",
                                 "stop_sequence", "anthropic_beta", "anthropic_version", "encrypted_content",
                                 "encrypted_index"});

constexpr std::string_view kBillingHeader = "x-anthropic-billing-header:";

bool is_billing_block(const bj::value& v) {
  const bj::object* o = v.if_object();
  if (o == nullptr) return false;
  auto text = string_member(*o, "text");
  return text && kelp_text::unicode::trim(*text).starts_with(kBillingHeader);
}

bj::object text_block(std::string_view text) {
  bj::object block;
  block.reserve(2);
  block.emplace("type", "text");
  block.emplace("text", text);
  return block;
}

}  // namespace

const Messages MESSAGES;

const MessagesPolicy& messages_policy(bool tool_inputs) {
  static const MessagesPolicy on(true), off(false);
  return tool_inputs ? on : off;
}

KeyAction MessagesPolicy::action(const bj::object& object, std::string_view key) const {
  const auto type = string_member(object, "type");
  // Thinking goes out and comes back exactly as the model wrote it: its signature covers it.
  if (type && (*type == "thinking" || *type == "redacted_thinking")) return KeyAction::skip;
  if (kProtocol.contains(key)) return KeyAction::skip;
  if (key == "name") {
    // The name of a tool (its definition, a call of it, a tool choice) is protocol.
    const bool tool = object.contains("input_schema") || object.contains("disable_parallel_tool_use") ||
                      (type && (*type == "tool" || *type == "custom" || *type == "tool_use" ||
                                *type == "server_tool_use"));
    return tool ? KeyAction::skip : KeyAction::walk;
  }
  if (key == "url" || key == "data" || key == "file_id") {
    // The source of an image or document given by address, file id or base64.
    const bool source = type && (*type == "url" || *type == "file" || *type == "base64");
    return source ? KeyAction::skip : KeyAction::walk;
  }
  if (key == "input") return tool_inputs_ ? KeyAction::walk_all : KeyAction::skip;
  return KeyAction::walk;
}

bool Messages::unsupported_part(const bj::object& o) const {
  const auto type = string_member(o, "type");
  if (!type) return false;
  if (*type == "image" || *type == "container_upload") return true;
  if (*type != "document") return false;
  // A document counts unless its source is text (sent so, or read here and replaced).
  const bj::object* source = object_member(o, "source");
  const auto st = source ? string_member(*source, "type") : std::nullopt;
  return !(st && (*st == "content" || *st == "text"));
}

std::optional<std::string> Messages::conversation_hint(const bj::value& body) const {
  const bj::object* o = body.if_object();
  if (o == nullptr) return std::nullopt;
  const bj::value* messages = o->if_contains("messages");
  if (messages == nullptr || !messages->is_array()) return std::nullopt;
  const bj::value* user = nullptr;
  for (const bj::value& m : messages->get_array()) {
    const bj::object* mo = m.if_object();
    if (mo == nullptr || string_member(*mo, "role") != "user") continue;
    user = mo->if_contains("content");
    break;
  }
  return hint({o->if_contains("system"), user});
}

bj::value Messages::error_body(ErrorKind kind, std::string_view message) const {
  std::string_view type = "kelp_error";
  switch (kind) {
    case ErrorKind::invalid_request: type = "invalid_request_error"; break;
    case ErrorKind::unsupported: type = "invalid_request_error"; break;
    case ErrorKind::too_large: type = "request_too_large"; break;
    case ErrorKind::upstream: type = "api_error"; break;
    case ErrorKind::internal: type = "kelp_error"; break;
    case ErrorKind::refused: type = "invalid_request_error"; break;
  }
  bj::object error;
  error.reserve(2);
  error.emplace("type", type);
  error.emplace("message", message);
  bj::object out;
  out.reserve(2);
  out.emplace("type", "error");
  out.emplace("error", std::move(error));
  return out;
}

bool Messages::prepend_instruction(bj::value& body, std::string_view note) const {
  bj::object* o = body.if_object();
  if (o == nullptr) return false;
  bj::value* system = o->if_contains("system");
  if (system != nullptr && system->is_string() && !system->get_string().empty()) {
    bj::array blocks;
    blocks.reserve(2);
    blocks.emplace_back(text_block(note));
    blocks.emplace_back(text_block(std::string_view(system->get_string())));
    *system = std::move(blocks);
    return true;
  }
  if (system != nullptr && system->is_array() && !system->get_array().empty()) {
    bj::array& blocks = system->get_array();
    // Billing header blocks stay first; the note goes right behind them.
    std::size_t at = 0;
    while (at < blocks.size() && is_billing_block(blocks[at])) ++at;
    blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(at), text_block(note));
    return true;
  }
  if (system != nullptr) {
    *system = bj::string(note);
  } else {
    o->emplace("system", note);
  }
  return true;
}

std::optional<DocumentRef> Messages::inline_document(const bj::object& object) const {
  if (string_member(object, "type") != "document") return std::nullopt;
  const bj::object* source = object_member(object, "source");
  if (source == nullptr || string_member(*source, "type") != "base64") return std::nullopt;
  auto data = string_member(*source, "data");
  if (!data) return std::nullopt;
  return DocumentRef{*data, string_member(object, "title")};
}

void Messages::replace_document(bj::value& at, std::string_view markdown, std::optional<std::string_view>) const {
  bj::object* o = at.if_object();
  if (o == nullptr) return;
  bj::object source;
  source.reserve(3);
  source.emplace("type", "text");
  source.emplace("media_type", "text/plain");
  source.emplace("data", markdown);
  (*o)["source"] = std::move(source);
}

}  // namespace kelp_adapters::anthropic
