// The request facts read in one pass against the same facts read from a parsed document, on
// arbitrary bodies: the first byte picks the adapter and whether the hint is read, the rest is the
// body. The pass must refuse exactly what the parser refuses, and where it is sure of a body,
// answer as the document functions do; so must the parser's events it falls back on.
#include <boost/json.hpp>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "adapters/anthropic.h"
#include "adapters/generic.h"
#include "adapters/openai_chat.h"
#include "adapters/openai_responses.h"
#include "adapters/request_skim.h"
#include "text/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelp_adapters;
  if (size == 0) return 0;
  static const Adapter* const adapters[] = {&anthropic::MESSAGES, &openai_chat::CHAT_COMPLETIONS,
                                            &openai_responses::RESPONSES, &generic::OPENAI};
  const Adapter& adapter = *adapters[data[0] & 3];
  const bool hint = (data[0] & 4) != 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto skimmed = skim_request(adapter, body, hint);
  auto document = kelp_text::json::parse(body);
  if (!document) {
    if (skimmed || skimmed.error() != SkimFailure::invalid) std::abort();
    return 0;
  }
  if (!skimmed) {
    if (skimmed.error() != SkimFailure::unsure) std::abort();
    return 0;
  }
  if (!(*skimmed == request_facts(adapter, *document, hint))) std::abort();
  // The quick reader and the parser's events agree wherever both are sure.
  if (auto by_events = skim_request_by_events(adapter, body, hint); by_events && !(*by_events == *skimmed))
    std::abort();
  return 0;
}
