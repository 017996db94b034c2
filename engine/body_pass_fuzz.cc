// Redacts arbitrary bodies from their bytes and through the document path and requires the same
// outcome of both: bytes out, counts, errors, what the vault holds, what the recorder heard.
// The first byte picks the rules, the key policy and whether the scan cache is on; the rest is
// the body.
#include <boost/json.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/body_check_testing.h"
#include "engine/engine.h"
#include "engine/json_tape.h"

namespace {

namespace bj = boost::json;
using namespace kelp_engine;

// Protocol members skipped, tool arguments as JSON text, tool inputs as the user's data, prompt
// variables as a map, and "name" skipped beside a "type" of "tool" (a sibling the policy reads).
class ApiPolicy final : public KeyPolicy {
 public:
  explicit ApiPolicy(bool reads) : reads_(reads) {}
  KeyAction action(const bj::object& o, std::string_view key) const override {
    if (key == "id" || key == "model") return KeyAction::skip;
    if (key == "arguments") return KeyAction::json;
    if (key == "input" || key == "all") return KeyAction::walk_all;
    if (key == "variables" || key == "vars") return KeyAction::map;
    if (reads_ && key == "name") {
      const auto* type = o.if_contains("type");
      if (type && type->is_string() && type->get_string() == "tool") return KeyAction::skip;
    }
    return KeyAction::walk;
  }
  bool reads_object() const override { return reads_; }

 private:
  bool reads_;
};

std::shared_ptr<const CompiledRules> rules(bool builtin) {
  static const auto test = [] {
    testing::TestRules setup;
    setup.digits = true;
    return setup.compile();
  }();
  static const auto all = Engine::builder().build().value()->rules();
  return builtin ? all : test;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const ApiPolicy reads(true), blind(false);
  const KeyPolicy* const policies[] = {&reads, &blind, &walk_all(), &user_data()};
  const std::uint8_t pick = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const KeyPolicy& policy = *policies[(pick >> 1) & 3];
  const std::size_t cache = pick & 8 ? 0 : 1 << 16;
  const auto o = testing::both_paths(rules(pick & 1), body, policy, cache);
  if (o.pass != o.document) {
    std::fprintf(stderr, "document path:\n%s\nforward pass:\n%s\n", o.document.c_str(), o.pass.c_str());
    std::abort();
  }
  // A body walked from the tape its caller read comes out as one the pass reads itself.
  const std::string given = testing::outcomes(rules(pick & 1), cache, [&](const Engine& e, const ScopeId& s) {
    JsonTape tape;
    (void)tape.read(body);
    return e.redact_body(s, body, policy, std::move(tape));
  });
  if (given != o.pass) {
    std::fprintf(stderr, "forward pass:\n%s\nfrom a given tape:\n%s\n", o.pass.c_str(), given.c_str());
    std::abort();
  }
  return 0;
}
