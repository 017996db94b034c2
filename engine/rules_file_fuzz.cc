// Feeds arbitrary text to the rules reader: a rules document that reads must write back to YAML
// that reads as an equal record.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/rules_file.h"

// libfyaml 0.7.12 loses a small buffer on some malformed flow collections (for instance
// "{~,"): a fault of the library, not of the reader, so its own leaks are not reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfyaml.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rules = kelp_engine::rules_from_yaml(text);
  if (rules && !std::isnan(rules->detectors.ner.options.threshold)) {
    auto back = kelp_engine::rules_from_yaml(kelp_engine::rules_to_yaml(*rules));
    if (!back || !(*back == *rules)) std::abort();
  }
  return 0;
}
