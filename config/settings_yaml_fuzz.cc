// Feeds arbitrary text to the config.yaml reader. Whatever it accepts must write back and read
// again to an equal record, through the YAML form and through the JSON form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json/value.hpp>

#include "config/policy.h"
#include "config/settings_json.h"
#include "config/settings_yaml.h"

// libfyaml 0.7.12 loses small buffers on some inputs, and a parser that stopped on a misplaced tab
// is left undestroyed on purpose (see the document reader): leaks inside the library are not
// reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfyaml.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kelp_config::policy_from_yaml(text);
  auto s = kelp_config::settings_from_yaml(text);
  if (!s) return 0;
  // The legacy app values are never written; leave them out of the comparison.
  kelp_config::Settings want = *s;
  want.app.check_for_updates.reset();
  want.app.update_channel.reset();
  auto yaml = kelp_config::settings_to_yaml(*s);
  if (!yaml) return 0;  // a path that is not UTF-8
  auto again = kelp_config::settings_from_yaml(*yaml);
  if (!again || !(*again == want)) std::abort();
  auto json = kelp_config::settings_to_json(*s);
  if (!json) std::abort();
  auto back = kelp_config::settings_from_json(*json);
  if (!back || !(*back == want)) std::abort();
  return 0;
}
