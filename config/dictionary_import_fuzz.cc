// Imports arbitrary bytes as a term list in each format: no crash, and every entry read is one the
// dictionary can hold (a trimmed, non-empty UTF-8 term under a valid kind).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/dictionary_import.h"
#include "engine/kind.h"
#include "text/unicode.h"

// libfyaml 0.7.12 loses small buffers on some inputs, and a parser that stopped on a misplaced tab
// is left undestroyed on purpose (see the document reader): leaks inside the library are not
// reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfyaml.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelp_config::dictionary;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto format : {ListFormat::csv, ListFormat::yaml, ListFormat::text}) {
    auto entries = parse_list(text, format, "CLIENT", false);
    if (!entries) {
      if (entries.error().message().empty()) std::abort();
      continue;
    }
    for (const auto& e : *entries) {
      if (e.term.empty() || !kelp_text::unicode::valid_utf8(e.term)) std::abort();
      if (kelp_text::unicode::trim(e.term).size() != e.term.size()) std::abort();
      if (!kelp_engine::EntityKind::valid(e.kind)) std::abort();
    }
    std::vector<kelp_engine::DictionaryEntry> dictionary;
    const std::size_t read = entries->size();
    if (merge_terms(dictionary, std::move(*entries)) > read || dictionary.size() > read) std::abort();
  }
  return 0;
}
