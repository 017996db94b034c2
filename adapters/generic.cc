#include "adapters/generic.h"

#include <boost/json.hpp>

#include "adapters/body.h"
#include "engine/engine.h"
#include "text/json.h"

namespace kelp_adapters::generic {

namespace bj = boost::json;
using kelp_engine::KeyAction;

namespace {

// "user" is not among them: applications put the person's e-mail address there, which is
// redacted like any text (an opaque id has nothing to find).
constexpr NameSet<9> kProtocol({"id", "role", "type", "model", "usage", "object", "created", "metadata",
                                "encoding_format"});

std::string_view openai_type(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::invalid_request: return "invalid_request_error";
    case ErrorKind::unsupported: return "invalid_request_error";
    case ErrorKind::too_large: return "invalid_request_error";
    case ErrorKind::upstream: return "api_error";
    case ErrorKind::internal: return "kelp_error";
    case ErrorKind::refused: return "invalid_request_error";
  }
  return "kelp_error";
}

}  // namespace

const Generic OPENAI(ProviderKind::open_ai);

KeyAction GenericPolicy::action(const bj::object&, std::string_view key) const {
  if (kProtocol.contains(key)) return KeyAction::skip;
  // The attributes of a stored file (and of a search over them) are named by their owner.
  return key == "attributes" ? KeyAction::map : KeyAction::walk;
}

const KeyPolicy& Generic::request_policy() const {
  static const GenericPolicy policy;
  return policy;
}

std::unique_ptr<StreamRewriter> Generic::stream_rewriter(RestoreCtx ctx) const {
  return std::make_unique<WholeEvents>(std::move(ctx));
}

bj::value Generic::error_body(ErrorKind kind, std::string_view message) const { return openai_error(kind, message); }

bj::value openai_error(ErrorKind kind, std::string_view message) {
  bj::object error;
  error.reserve(4);
  error.emplace("message", message);
  error.emplace("type", openai_type(kind));
  error.emplace("param", nullptr);
  error.emplace("code", nullptr);
  bj::object body;
  body.emplace("error", std::move(error));
  return body;
}

std::vector<SseEvent> WholeEvents::on_event(SseEvent event) {
  std::vector<SseEvent> out;
  auto parsed = read_data(event.data);
  if (!parsed) {
    out.push_back(std::move(event));
    return out;
  }
  ++unknown_;
  report_.merge(ctx_.engine->restore_json(ctx_.scope, *parsed, OPENAI.request_policy()));
  out.push_back(with_data(std::move(event), *parsed));
  return out;
}

}  // namespace kelp_adapters::generic
