// Feeds arbitrary text to the strict YAML reader as a value walked whole, the way the policy's lock
// values are read: every text is read or refused with a text, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json.hpp>

#include "text/conf_reader.h"

// libfyaml 0.7.12 loses a small buffer on some malformed flow collections (for instance
// "{~,"): a fault of the library, not of the reader, so its own leaks are not reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfyaml.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace conf = kelp_text::conf;
  const conf::Status walked = conf::read_yaml_root(text, [](const conf::Value& root) -> conf::Status {
    auto v = conf::read_json(root);
    if (!v) return kelp::make_unexpected(v.error());
    return {};
  });
  if (!walked && walked.error().text().empty()) std::abort();
  return 0;
}
