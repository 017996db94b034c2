#include <boost/json.hpp>

#include "adapters/adapter.h"
#include "adapters/anthropic.h"
#include "adapters/body.h"
#include "adapters/generic.h"
#include "adapters/openai_chat.h"
#include "adapters/openai_responses.h"
#include "engine/engine.h"

namespace kelp_adapters {

namespace bj = boost::json;

const Adapter& route(bool is_openai, std::string_view path) {
  if (!is_openai) return anthropic::MESSAGES;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path == "v1/chat/completions") return openai_chat::CHAT_COMPLETIONS;
  if (path == "v1/responses" || path.starts_with("v1/responses/")) return openai_responses::RESPONSES;
  return generic::OPENAI;
}

std::uint64_t Adapter::unsupported_parts(const bj::value& body) const {
  return count_where(body, [this](const bj::object& o) { return unsupported_part(o); });
}

std::optional<std::string> Adapter::previous_response_id(const bj::value&) const { return std::nullopt; }

Report Adapter::restore_response(const RestoreCtx& ctx, bj::value& body) const {
  return ctx.engine->restore_json(ctx.scope, body, response_policy(ctx.restore_tool_arguments));
}

std::optional<std::string> Adapter::model(const bj::value& body) const {
  const bj::object* o = body.if_object();
  if (o == nullptr) return std::nullopt;
  auto m = string_member(*o, "model");
  if (!m) return std::nullopt;
  return std::string(*m);
}

}  // namespace kelp_adapters
