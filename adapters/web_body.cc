#include "adapters/web_body.h"

#include <boost/json.hpp>

#include "engine/engine.h"
#include "text/json.h"

namespace kelp_adapters {

kelp::expected<kelp_engine::Report, std::string> redact_json_in_place(const kelp_engine::Engine& engine,
                                                                      const kelp_engine::ScopeId& scope,
                                                                      boost::json::value& body,
                                                                      const kelp_engine::KeyPolicy& policy) {
  auto r = engine.redact_json(scope, body, policy);
  if (!r) return kelp::make_unexpected(r.error().message());
  return std::move(*r);
}

RewrittenBody restore_json_body(const kelp_engine::Engine& engine, const kelp_engine::ScopeId& scope,
                                std::string_view bytes, const kelp_engine::KeyPolicy& policy) {
  auto value = kelp_text::json::parse(bytes);
  if (!value) return RewrittenBody{std::string(bytes), {}};
  kelp_engine::Report report = engine.restore_json(scope, *value, policy);
  return RewrittenBody{kelp_text::json::write(*value), std::move(report)};
}

}  // namespace kelp_adapters
