#pragma once
// The steps of the engine's operations, for the engine's own parts that work on one rules
// snapshot across several calls (streamed restoration) and for its tests. Not for callers above
// the engine: they use the operations of engine.h.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"

namespace kelp_engine {

// One text redacted inside a larger request (see EngineSteps::redact_with).
struct RedactStep {
  std::optional<std::string> text;  // absent when nothing was replaced: the text stays as it was
  Report report;
  std::shared_ptr<const Scanned> scanned;
};

struct EngineSteps {
  // `text` redacted with `rules`, the pass spanning whatever else the caller redacts with it.
  [[nodiscard]] static kelp::expected<RedactStep, Error> redact_with(const Engine& engine, const CompiledRules& rules,
                                                                     const ScopeId& scope, std::string_view text,
                                                                     Pass& pass) {
    return engine.redact_with(rules, scope, text, pass);
  }
  // `text` restored with `rules`, appended to `out`; its counts added to `report`.
  static void restore_into(const Engine& engine, const CompiledRules& rules, const ScopeId& scope,
                           std::optional<char32_t> before, std::string_view text, Insert insert, std::string& out,
                           Report& report) {
    engine.restore_into(rules, scope, before, text, insert, out, report);
  }
  static const ScanCache& cache(const Engine& engine) { return engine.cache_; }
};

}  // namespace kelp_engine
