#pragma once
// The dictionary detector: the rules document's fixed terms, found as whole words in one pass per
// case group. Terms fall into three groups: matched exactly (match_case on), with ASCII case
// folding (all-ASCII terms), or against a lower-cased copy of the text (other terms).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/aho_corasick.h"
#include "engine/detect.h"
#include "engine/kind.h"
#include "engine/rules_error.h"
#include "engine/rules_file.h"
#include "platform/expected.h"

namespace kelp_engine {

// The terms of one group and the kind of each; pattern i belongs to entry i of `entry_kinds`.
struct Automaton {
  std::vector<EntityKind> entry_kinds;
  AhoCorasick matcher;

  // Absent when `terms` is empty.
  static std::optional<Automaton> build(const std::vector<std::string>& terms, std::vector<EntityKind> kinds,
                                        bool ascii_case_insensitive);
};

class Dictionary final : public Detector {
 public:
  // Fails with the first entry whose trimmed term is empty (EmptyTerm, by position from 0) or
  // whose type is not a kind name (Kind).
  [[nodiscard]] static kelp::expected<Dictionary, RulesError> make(const std::vector<DictionaryEntry>& entries);

  void find(const ScanText& text, std::vector<Candidate>& out) const override;
  std::string_view name() const override { return "dictionary"; }

  const std::optional<Automaton>& exact() const { return exact_; }
  const std::optional<Automaton>& ascii_insensitive() const { return ascii_insensitive_; }
  const std::optional<Automaton>& lowered() const { return lowered_; }

 private:
  Dictionary() = default;
  std::optional<Automaton> exact_;
  std::optional<Automaton> ascii_insensitive_;
  std::optional<Automaton> lowered_;
};

// Each character replaced by its full Unicode lower-case mapping, character by character, with
// no context-dependent rules (so a capital sigma is always a small sigma).
std::string lower_each_char(std::string_view text);

}  // namespace kelp_engine
