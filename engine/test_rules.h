#pragma once
// Small rule sets, vaults and recorders for the engine's tests, fuzz targets and benchmarks.
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/pass.h"
#include "engine/rules.h"
#include "text/unicode.h"
#include "engine/vault.h"

namespace kelp_engine::testing {

// Counts the texts it is shown, and those that are not well-formed UTF-8; finds nothing.
class CountingDetector final : public Detector {
 public:
  CountingDetector(std::shared_ptr<std::atomic<int>> n, std::shared_ptr<std::atomic<int>> ill_formed)
      : n_(std::move(n)), ill_formed_(std::move(ill_formed)) {}
  void find(const ScanText& text, std::vector<Candidate>&) const override {
    if (n_) ++*n_;
    if (ill_formed_ && !kelp_text::unicode::valid_utf8(text.text())) ++*ill_formed_;
  }
  std::string_view name() const override { return "counting"; }

 private:
  std::shared_ptr<std::atomic<int>> n_, ill_formed_;
};

// Names in a fixed table: Ann (PERSON 0.9), Bob (PERSON 0.3), Paris (LOCATION 0.99), and a few
// malformed entities that must be dropped. A text holding "fail" fails.
class FixedRecognizer final : public EntityRecognizer {
 public:
  [[nodiscard]] kelp::expected<std::vector<Entity>, RecognizerError> recognize(std::string_view text) const override {
    if (text.find("fail") != std::string_view::npos) return kelp::make_unexpected(RecognizerError{"model broke"});
    static const auto person = std::make_shared<const std::string>("PERSON");
    static const auto location = std::make_shared<const std::string>("LOCATION");
    std::vector<Entity> out;
    auto add = [&](std::string_view word, const std::shared_ptr<const std::string>& label, float score) {
      for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        out.push_back(Entity{label, at, at + word.size(), score});
      }
    };
    add("Ann", person, 0.9f);
    add("Bob", person, 0.3f);
    add("Paris", location, 0.99f);
    out.push_back(Entity{person, 0, text.size() + 1, 1.0f});    // past the end
    out.push_back(Entity{person, 2, 2, 1.0f});                   // empty
    out.push_back(Entity{person, 4, 6, std::nanf("")});          // not a number
    out.push_back(Entity{nullptr, 0, 1, 1.0f});                  // no label
    return out;
  }
};

// A rule set of regex rules only: EMAIL ("mail") and, on request, NUM ("digits").
struct TestRules {
  bool digits = false;
  bool fuzzy = false;
  std::vector<std::string> allowlist;
  bool ner = false;
  std::shared_ptr<const EntityRecognizer> recognizer;
  std::shared_ptr<std::atomic<int>> count_scans;
  std::shared_ptr<std::atomic<int>> count_ill_formed;
  std::string format = "[{TYPE}_{N}]";

  std::shared_ptr<const CompiledRules> compile() const {
    RulesFile doc;
    Detectors& d = doc.detectors;
    d.email.enabled = d.phone.enabled = d.card.enabled = d.iban.enabled = d.secret.enabled = d.ip.enabled =
        d.url.enabled = d.natid.enabled = false;
    d.ner.enabled = ner;
    d.ner.options.kinds = {"PERSON"};
    d.ner.options.threshold = 0.5f;
    doc.regex.push_back(RegexRule{"mail", "EMAIL", "[a-z0-9.]+@[a-z]+\\.[a-z]+"});
    if (digits) doc.regex.push_back(RegexRule{"digits", "NUM", "[0-9]+"});
    doc.allowlist = allowlist;
    auto c = CompiledRules::compile(doc, EngineOptions{format, fuzzy}, recognizer);
    if (!c) std::abort();
    if (count_scans || count_ill_formed) {
      c->detectors.push_back(std::make_unique<CountingDetector>(count_scans, count_ill_formed));
    }
    return std::make_shared<const CompiledRules>(std::move(*c));
  }
};

// A memory vault that counts calls and fails on request.
class CountingVault final : public Vault {
 public:
  [[nodiscard]] kelp::expected<std::uint64_t, VaultError> get_or_create(const ScopeId& scope, const EntityKind& kind,
                                                                        std::string_view value) override {
    ++creates;
    if (fail_create || fail_create_after == 0)
      return kelp::make_unexpected(VaultError{VaultError::Kind::unavailable, "injected"});
    if (fail_create_after > 0) --fail_create_after;
    return inner.get_or_create(scope, kind, value);
  }
  // Each batch is remembered as its values, "KIND value" each; they are numbered one by one.
  [[nodiscard]] kelp::expected<std::vector<std::uint64_t>, VaultError> get_or_create_all(
      const ScopeId& scope, std::span<const KindValue> values) override {
    {
      std::lock_guard lock(batches_mu);
      auto& batch = batches.emplace_back();
      for (const KindValue& v : values) batch.push_back(v.kind.str() + " " + std::string(v.value));
    }
    return Vault::get_or_create_all(scope, values);
  }
  [[nodiscard]] kelp::expected<std::optional<std::string>, VaultError> lookup(const ScopeId& scope,
                                                                              const EntityKind& kind,
                                                                              std::uint64_t n) override {
    ++lookups;
    if (fail_lookup) return kelp::make_unexpected(VaultError{VaultError::Kind::unavailable, "injected"});
    return inner.lookup(scope, kind, n);
  }
  [[nodiscard]] kelp::expected<void, VaultError> reserve(const ScopeId& scope, const EntityKind& kind,
                                                         std::uint64_t n) override {
    ++reserves;
    return inner.reserve(scope, kind, n);
  }

  MemoryVault inner;
  std::atomic<int> creates{0}, lookups{0}, reserves{0};
  std::atomic<bool> fail_create{false}, fail_lookup{false};
  std::atomic<int> fail_create_after{-1};  // fail once this many more creates succeeded
  std::mutex batches_mu;
  std::vector<std::vector<std::string>> batches;
};

// Keeps what it hears as "KIND value placeholder xCOUNT" ("-" for no placeholder).
class RecordingRecorder final : public Recorder {
 public:
  void matched(const EntityKind& kind, std::string_view value, const std::optional<std::string>& placeholder,
               std::size_t count) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(kind.name()) + " " + std::string(value) + " " + placeholder.value_or("-") + " x" +
                     std::to_string(count));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kelp_engine::testing
