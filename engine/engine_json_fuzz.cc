// Redacts and restores arbitrary bodies, as JSON when they read as JSON and as text otherwise:
// no crash, restoring a redaction gives the input back, and a redacted text holds nothing left
// to redact.
#include <boost/json.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/engine.h"
#include "text/json.h"
#include "engine/test_rules.h"

namespace json = kelp_text::json;

namespace {

namespace bj = boost::json;
using namespace kelp_engine;

// "id" is never visited, "arguments" is JSON text.
class Policy final : public KeyPolicy {
 public:
  KeyAction action(const bj::object&, std::string_view key) const override {
    if (key == "id") return KeyAction::skip;
    if (key == "arguments") return KeyAction::json;
    if (key == "all") return KeyAction::walk_all;
    return KeyAction::walk;
  }
};

std::shared_ptr<const CompiledRules> rules() {
  static const auto r = [] {
    testing::TestRules setup;
    setup.digits = true;
    return setup.compile();
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // A fresh vault each time: numbers and reservations of earlier inputs must not leak in.
  auto engine = *Engine::builder().compiled_rules(rules()).cache_budget(size % 2 ? 0 : 1 << 16).build();
  const ScopeId scope = ScopeId::profile("fuzz");

  auto doc = json::parse(input);
  if (!doc) {
    auto r = engine->redact_text(scope, input);
    if (!r) return 0;  // a number range ran out
    if (engine->restore_text(scope, r->text).text != input) std::abort();
    auto again = engine->redact_text(scope, r->text);
    if (again && again->report.redacted != 0) std::abort();
    return 0;
  }

  // Under WalkAll no string is read as JSON text, so restoring gives the document back exactly,
  // unless a pasted placeholder names a number that an earlier string's value was given.
  bj::value all = *doc;
  if (auto r = engine->redact_json(scope, all, walk_all())) {
    engine->restore_json(scope, all, walk_all());
    const bool pasted = !rules()->format.tokens(json_strings(*doc)).empty();
    if (!pasted && all != *doc) std::abort();
  }
  // Under a policy with JSON text: no crash, and the result is still a document we can write.
  bj::value mixed = *doc;
  if (auto r = engine->redact_json(scope, mixed, Policy())) {
    (void)engine->scan_json(mixed, Policy());
    engine->restore_json(scope, mixed, Policy());
    if (!json::parse(json::write(mixed))) std::abort();
  }
  return 0;
}
