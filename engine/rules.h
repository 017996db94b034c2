#pragma once
// Rule compilation: a rules document checked and turned into the running detector set, with the
// parsed placeholder template, the optional name-detection stage, the allowlist and a generation
// number that is distinct for every compilation in the process.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/allowlist.h"
#include "engine/detect.h"
#include "engine/kind.h"
#include "engine/placeholder.h"
#include "engine/rules_error.h"
#include "engine/rules_file.h"
#include "platform/expected.h"

namespace kelp_engine {

// The two engine settings compilation needs besides the document.
struct EngineOptions {
  std::string placeholder_format = "[{TYPE}_{N}]";
  bool fuzzy_restore = false;
};

// Name detection after checking. The recognizer may be absent although the stage exists; the scan
// then fails for texts that contain a letter.
struct NerStage {
  std::shared_ptr<const EntityRecognizer> recognizer;
  float threshold = 0.8f;           // 0 to 1 inclusive
  std::vector<EntityKind> kinds;    // each PERSON, ORG or LOCATION, in the document's order
};

// The compiled rule set: immutable once built, read by many threads at once without locks.
struct CompiledRules {
  std::vector<std::unique_ptr<Detector>> detectors;  // in build order
  Allowlist allowlist;
  PlaceholderFormat format;
  std::optional<NerStage> ner;  // present exactly when the document's ner setting is on
  std::uint64_t generation = 0;
  bool fuzzy = false;

  // Checks and compiles the document: version, placeholder template, name detection, then the
  // detector set; the first failure is returned and nothing is kept. The recognizer is kept only
  // when name detection is on.
  [[nodiscard]] static kelp::expected<CompiledRules, RulesError> compile(
      const RulesFile& rules, const EngineOptions& options,
      std::shared_ptr<const EntityRecognizer> recognizer = nullptr);
};

// The detector set alone, in its fixed order: dictionary (when it has entries), one regex detector
// per rule in order, then the enabled built-ins: secret, card, iban, natid, email, url, ip, phone.
[[nodiscard]] kelp::expected<std::vector<std::unique_ptr<Detector>>, RulesError> build(const RulesFile& rules);

}  // namespace kelp_engine
