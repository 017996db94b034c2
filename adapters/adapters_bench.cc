// Speed of the stream path: the event reader on a long line arriving in small chunks, and each
// stream rewriter on an answer whose text is one tenth placeholders, cut into token-sized deltas.
#include <benchmark/benchmark.h>

#include <memory>

#include "adapters/anthropic.h"
#include "adapters/bench_support.h"
#include "adapters/generic.h"
#include "adapters/openai_chat.h"
#include "adapters/openai_responses.h"
#include "adapters/sse.h"
#include "engine/engine.h"
#include "text/json.h"
#include "engine/vault.h"

namespace {

using namespace kelp_adapters;
using kelp_adapters::sse::SseParser;
using namespace kelp_adapters::bench_support;

// One event whose single data line is 1 MiB, fed in 1 KiB chunks: the reader must not search the
// whole line again with every chunk.
void BM_SseLongLineInSmallChunks(benchmark::State& state) {
  std::string bytes = "data: ";
  bytes.append(std::size_t{1} << 20, 'x');
  bytes += "\n\n";
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    SseParser p;
    std::vector<SseEvent> out;
    for (std::size_t i = 0; i < bytes.size(); i += chunk) p.feed(std::string_view(bytes).substr(i, chunk), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_SseLongLineInSmallChunks)->Arg(1024)->Unit(benchmark::kMillisecond);

std::vector<SseEvent> read(const std::string& wire) {
  SseParser p;
  return p.feed(wire);
}

std::vector<SseEvent> messages_events() {
  std::string w = "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
  for (const std::string& p : pieces()) {
    w += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":" +
         quoted(p) + "}}\n\n";
  }
  w += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n";
  return read(w);
}

std::vector<SseEvent> chat_events() {
  std::string w;
  for (const std::string& p : pieces()) {
    w += "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,\"model\":\"gpt-4o\",\"choices\":[{\"index\":0,\"delta\":{\"content\":" +
         quoted(p) + "},\"logprobs\":null,\"finish_reason\":null}]}\n\n";
  }
  w += "data: [DONE]\n\n";
  return read(w);
}

std::vector<SseEvent> responses_events() {
  std::string w;
  int seq = 0;
  for (const std::string& p : pieces()) {
    w += "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"sequence_number\":" +
         std::to_string(++seq) + ",\"item_id\":\"msg_1\",\"output_index\":0,\"content_index\":0,\"delta\":" + quoted(p) +
         ",\"logprobs\":[]}\n\n";
  }
  return read(w);
}

std::vector<SseEvent> generic_events() {
  std::string w;
  for (const std::string& p : pieces()) w += "data: {\"object\":\"x\",\"text\":" + quoted(p) + "}\n\n";
  return read(w);
}

// Time per event through the rewriter (the copy of each event it takes included).
template <class Make>
void run_rewriter(benchmark::State& state, const Adapter& adapter, Make make) {
  const std::vector<SseEvent> events = make();
  std::size_t sent = 0;
  for (auto _ : state) {
    auto rw = adapter.stream_rewriter(setup().ctx());
    for (const SseEvent& e : events) sent += rw->on_event(e).size();
    sent += rw->on_end().size();
  }
  benchmark::DoNotOptimize(sent);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events.size()));
  // CPU seconds per event, shown with an SI prefix ("1.5u" is 1.5 microseconds).
  state.counters["per_event"] = benchmark::Counter(static_cast<double>(state.iterations() * events.size()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_MessagesStream(benchmark::State& s) { run_rewriter(s, anthropic::MESSAGES, messages_events); }
void BM_ChatStream(benchmark::State& s) { run_rewriter(s, openai_chat::CHAT_COMPLETIONS, chat_events); }
void BM_ResponsesStream(benchmark::State& s) { run_rewriter(s, openai_responses::RESPONSES, responses_events); }
void BM_WholeEvents(benchmark::State& s) { run_rewriter(s, generic::OPENAI, generic_events); }
BENCHMARK(BM_MessagesStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResponsesStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeEvents)->Unit(benchmark::kMillisecond);

}  // namespace
