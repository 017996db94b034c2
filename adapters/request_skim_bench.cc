// A request's facts read in one pass over its bytes against parsing it into a document and
// reading them there, on a 1 MiB Chat Completions body of 64 turns.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "adapters/openai_chat.h"
#include "adapters/request_skim.h"
#include "text/json.h"

namespace {

using namespace kelp_adapters;

std::string chat_body() {
  namespace bj = boost::json;
  bj::array messages;
  messages.push_back(bj::object{{"role", "system"}, {"content", "You answer briefly."}});
  std::string turn;
  while (turn.size() < 16'000) turn += "The quarterly figures look steady; write to ann@example.com about Thursday. ";
  for (int i = 0; i < 64; ++i)
    messages.push_back(bj::object{{"role", i % 2 ? "assistant" : "user"},
                                  {"content", bj::array{bj::object{{"type", "text"}, {"text", turn}}}}});
  return kelp_text::json::write(bj::object{{"model", "gpt-4o"}, {"messages", std::move(messages)}});
}

void BM_RequestFacts(benchmark::State& state) {
  const std::string body = chat_body();
  const bool document = state.range(0) != 0;
  for (auto _ : state) {
    if (document) {
      auto parsed = kelp_text::json::parse(body);
      benchmark::DoNotOptimize(request_facts(openai_chat::CHAT_COMPLETIONS, *parsed, false));
    } else {
      benchmark::DoNotOptimize(skim_request(openai_chat::CHAT_COMPLETIONS, body, false));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_RequestFacts)->ArgName("document")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
