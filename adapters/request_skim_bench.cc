// A request's facts read in one pass over its bytes (through the engine's tape, or through the
// parser's events) against parsing it into a document and reading them there, on a 1 MiB Chat
// Completions body of 64 turns of prose, or on the 1 MiB chat body of bench/chat_body.h (turns of
// prose, code, logs, tables and JSON, whose lines and quotes are escaped).
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "adapters/openai_chat.h"
#include "adapters/request_skim.h"
#include "bench/chat_body.h"
#include "text/json.h"

namespace {

using namespace kelp_adapters;

std::string prose_body() {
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

// reader: 0 the tape (skim_request), 1 the parser's events, 2 a document.
void BM_RequestFacts(benchmark::State& state) {
  const std::string body = state.range(1) == 0 ? prose_body() : kelp_bench::chat_body(1 << 20, 23).json;
  const Adapter& adapter = openai_chat::CHAT_COMPLETIONS;
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0: benchmark::DoNotOptimize(skim_request(adapter, body, false)); break;
      case 1: benchmark::DoNotOptimize(skim_request_by_events(adapter, body, false)); break;
      default: {
        auto parsed = kelp_text::json::parse(body);
        benchmark::DoNotOptimize(request_facts(adapter, *parsed, false));
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_RequestFacts)
    ->ArgNames({"reader", "chat"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
