#pragma once
// What the core asks of name detection whenever it compiles the rules (start, configuration
// apply, rules reload): the recogniser the engine gets for a configuration, or, when name
// detection is on but cannot work, the sentence that says why (shown as the status's ner_error;
// the engine then refuses requests while the switch is on).
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "engine/kind.h"

namespace kelp_proxy {

struct RecognizerChoice {
  std::shared_ptr<const kelp_engine::EntityRecognizer> recognizer;
  std::optional<std::string> refusal;  // "Name detection is on, but {}."
};

class NameDetection {
 public:
  virtual ~NameDetection() = default;
  // Switch off (the `ner` detector of the effective rules): neither. On: the recogniser, or the
  // refusal. Safe to call from any thread.
  virtual RecognizerChoice recognizer(const kelp_config::Config& config) = 0;
};

// The refusal text for a reason ("its model is not installed"), logged as a warning too.
RecognizerChoice refuse_name_detection(const std::string& reason);

}  // namespace kelp_proxy
