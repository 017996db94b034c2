#include "adapters/openai_responses.h"

#include <boost/json.hpp>

#include "adapters/body.h"
#include "adapters/documents.h"
#include "adapters/generic.h"

namespace kelp_adapters::openai_responses {

namespace bj = boost::json;

namespace {

// "user" and "safety_identifier" are not among them: applications put the person's e-mail
// address there, which is redacted like any text (an opaque id has nothing to find).
constexpr NameSet<29> kProtocol({"model",           "role",
                                 "type",            "id",
                                 "call_id",         "item_id",
                                 "name",            "object",
                                 "status",          "previous_response_id",
                                 "encrypted_content", "include",
                                 "metadata",        "prompt_cache_key",
                                 "tool_choice",     "usage",
                                 "service_tier",    "truncation",
                                 "created_at",      "sequence_number",
                                 "output_index",    "content_index",
                                 "summary_index",   "logprobs",
                                 "image_url",       "file_data",
                                 "file_id",         "file_url",
                                 "detail"});

// A prompt's variables are named by the person who wrote the prompt.
constexpr NameSet<1> kMaps({"variables"});

}  // namespace

const Responses RESPONSES;

const ProtocolPolicy& responses_policy(bool tool_arguments) {
  static const ProtocolPolicy on(kProtocol.names(), true, kMaps.names()), off(kProtocol.names(), false, kMaps.names());
  return tool_arguments ? on : off;
}

bool Responses::unsupported_part(const bj::object& object) const {
  return type_is_one_of(object, {"input_image", "input_file", "input_audio"});
}

std::optional<std::string> Responses::conversation_hint(const bj::value& body) const {
  const bj::object* o = body.if_object();
  if (o == nullptr) return std::nullopt;
  const bj::value* input = o->if_contains("input");
  if (input != nullptr && input->is_array()) {
    const bj::array& items = input->get_array();
    input = items.empty() ? nullptr : &items[0];
  }
  return hint({o->if_contains("instructions"), input});
}

std::optional<std::string> Responses::previous_response_id(const bj::value& body) const {
  const bj::object* o = body.if_object();
  if (o == nullptr) return std::nullopt;
  auto id = string_member(*o, "previous_response_id");
  if (!id) return std::nullopt;
  return std::string(*id);
}

bj::value Responses::error_body(ErrorKind kind, std::string_view message) const {
  return generic::openai_error(kind, message);
}

bool Responses::prepend_instruction(bj::value& body, std::string_view note) const {
  bj::object* o = body.if_object();
  if (o == nullptr) return false;
  bj::value* instructions = o->if_contains("instructions");
  if (instructions != nullptr && instructions->is_string() && !instructions->get_string().empty()) {
    std::string text(note);
    text += "\n\n";
    text += std::string_view(instructions->get_string());
    *instructions = bj::string(text);
  } else if (instructions != nullptr) {
    *instructions = bj::string(note);
  } else {
    o->emplace("instructions", note);
  }
  return true;
}

std::optional<DocumentRef> Responses::inline_document(const bj::object& object) const {
  if (string_member(object, "type") != "input_file") return std::nullopt;
  auto data = string_member(object, "file_data");
  if (!data) return std::nullopt;
  return DocumentRef{*data, string_member(object, "filename")};
}

void Responses::replace_document(bj::value& at, std::string_view markdown, std::optional<std::string_view> name) const {
  bj::object part;
  part.reserve(2);
  part.emplace("type", "input_text");
  part.emplace("text", document_text(markdown, name));
  at = std::move(part);
}

}  // namespace kelp_adapters::openai_responses
