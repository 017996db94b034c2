#pragma once
// For the tests and fuzz targets of redact_body: the same body redacted through the document path
// (parse, redact_json, write_over) and through redact_body, each on an engine of its own over the
// same rules, twice in one scope (values new, then known and answered from the scan cache), then
// once in another scope (the texts known, the values new to it), and every outcome compared: the
// bytes out, the counts, the errors, what the vault holds and what the recorder heard.
#include <boost/json.hpp>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "engine/engine.h"
#include "engine/test_rules.h"
#include "text/json.h"

namespace kelp_engine::testing {

// A memory vault that writes down what it holds: every number it handed out with its value, and
// every reservation (a body the forward pass leaves to the parser halfway may have numbered the
// values met before; the document path then asks for them again and gets the same numbers).
class LoggingVault final : public Vault {
 public:
  [[nodiscard]] kelp::expected<std::uint64_t, VaultError> get_or_create(const ScopeId& scope, const EntityKind& kind,
                                                                        std::string_view value) override {
    auto r = inner_.get_or_create(scope, kind, value);
    add(scope.str() + " create " + kind.str() + " " + std::string(value) + " -> " + (r ? std::to_string(*r) : r.error().message));
    return r;
  }
  [[nodiscard]] kelp::expected<std::optional<std::string>, VaultError> lookup(const ScopeId& scope,
                                                                              const EntityKind& kind,
                                                                              std::uint64_t n) override {
    return inner_.lookup(scope, kind, n);
  }
  [[nodiscard]] kelp::expected<void, VaultError> reserve(const ScopeId& scope, const EntityKind& kind,
                                                         std::uint64_t n) override {
    auto r = inner_.reserve(scope, kind, n);
    add(scope.str() + " reserve " + kind.str() + " " + std::to_string(n) + (r ? "" : " -> " + r.error().message));
    return r;
  }
  std::string log() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const std::string& line : log_) out += line + "\n";
    return out;
  }

 private:
  void add(const std::string& line) {
    std::lock_guard lock(mu_);
    log_.insert(line);
  }
  MemoryVault inner_;
  mutable std::mutex mu_;
  std::set<std::string> log_;
};

inline std::string describe(const Report& r) {
  std::ostringstream s;
  s << "redacted " << r.redacted << " restored " << r.restored << " unresolved " << r.unresolved << " unsearched "
    << r.unsearched << " kinds";
  for (const auto& [kind, n] : r.kinds) s << ' ' << kind << '=' << n;
  return s.str();
}

inline std::string describe(const kelp::expected<RedactedBody, BodyError>& r) {
  if (r) return "ok " + describe(r->report) + "\n" + r->text;
  if (const auto* message = std::get_if<std::string>(&r.error())) return "not JSON: " + *message;
  const Error& e = std::get<Error>(r.error());
  return "error " + std::to_string(static_cast<int>(e.type())) + ": " + e.message();
}

// Everything one way of redacting gave for `body`, as text to compare.
template <class Redact>
std::string outcomes(const std::shared_ptr<const CompiledRules>& rules, std::size_t cache, Redact redact) {
  auto vault = std::make_shared<LoggingVault>();
  auto recorder = std::make_shared<RecordingRecorder>();
  auto engine = *Engine::builder().compiled_rules(rules).vault(vault).recorder(recorder).cache_budget(cache).build();
  const ScopeId scope = ScopeId::profile("check"), other = ScopeId::profile("other");
  std::string out;
  for (const ScopeId* s : {&scope, &scope, &other}) out += describe(redact(*engine, *s)) + "\n--\n";
  out += vault->log() + "--\n";
  for (const std::string& line : recorder->lines()) out += line + "\n";
  return out;
}

// The document path as the proxy has taken it: parse, redact_json, write_over.
inline kelp::expected<RedactedBody, BodyError> by_document(const Engine& engine, const ScopeId& scope,
                                                           std::string_view body, const KeyPolicy& policy) {
  auto doc = kelp_text::json::parse(body);
  if (!doc) return kelp::make_unexpected(BodyError(std::move(doc.error())));
  auto report = engine.redact_json(scope, *doc, policy);
  if (!report) return kelp::make_unexpected(BodyError(std::move(report.error())));
  RedactedBody out;
  out.report = *report;
  kelp_text::json::write_over(body, *doc, out.text);
  return out;
}

struct PathOutcomes {
  std::string document, pass;
};

inline PathOutcomes both_paths(const std::shared_ptr<const CompiledRules>& rules, std::string_view body,
                               const KeyPolicy& policy, std::size_t cache = 1 << 20) {
  PathOutcomes o;
  o.document = outcomes(rules, cache, [&](const Engine& e, const ScopeId& s) { return by_document(e, s, body, policy); });
  o.pass = outcomes(rules, cache, [&](const Engine& e, const ScopeId& s) { return e.redact_body(s, body, policy); });
  return o;
}

}  // namespace kelp_engine::testing
