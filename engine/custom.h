#pragma once
// The detector of one user regex rule: every match of the rule's pattern, reported under the
// rule's name. The pattern's compiled size and each search are bounded, so a hostile pattern can
// neither take the memory nor stall a scan.
#include <memory>
#include <string>
#include <string_view>

#include "engine/detect.h"
#include "engine/kind.h"
#include "text/regex.h"
#include "engine/rules_error.h"
#include "engine/rules_file.h"
#include "platform/expected.h"

namespace kelp_engine {

// Limits of a user pattern: compiled size, and per search the backtracking steps and heap. A
// text whose searches run out of that budget kRuleLimitHits times is searched no further, so a
// pattern that fails everywhere costs a bounded time per text.
inline constexpr std::size_t kRuleMaxCompiledSize = 1 << 20;
inline constexpr std::uint32_t kRuleMatchLimit = 1'000'000;
inline constexpr std::uint32_t kRuleHeapLimitKib = 20 * 1024;
inline constexpr int kRuleLimitHits = 8;

class Custom final : public Detector {
 public:
  // Fails with kelp_text::Regex (the pattern does not compile, compiles over the size limit, or matches the
  // empty text) or Kind (the type is not a kind name), in that order.
  [[nodiscard]] static kelp::expected<Custom, RulesError> make(const RegexRule& rule);

  // Every match, left to right, not overlapping; empty matches too (resolution drops them).
  void find(const ScanText& text, std::vector<Candidate>& out) const override;
  // The same. Where the budget runs out the search goes on after that one character, and after
  // kRuleLimitHits such characters the matcher that cannot backtrack searches the rest; the bytes
  // not searched are counted, and logged with the rule's name (never the text).
  std::size_t search(const ScanText& text, std::vector<Candidate>& out) const override;
  std::string_view name() const override { return "regex"; }

  const std::string& rule_name() const { return *name_; }
  const EntityKind& kind() const { return kind_; }

 private:
  // The matches from `at` on by the matcher that cannot backtrack; returns the bytes it could not
  // search.
  std::size_t search_rest(std::string_view text, std::size_t at, std::vector<Candidate>& out) const;
  Custom(kelp_text::Regex re, EntityKind kind, std::shared_ptr<const std::string> name)
      : compiled_(std::move(re)), kind_(std::move(kind)), name_(std::move(name)) {}
  kelp_text::Regex compiled_;
  EntityKind kind_;
  std::shared_ptr<const std::string> name_;
};

}  // namespace kelp_engine
