// Speed of the chat web apps' reply restoration: time per event (bytes in, bytes out) of the
// ChatGPT and Claude completion reply streams and per frame of the Claude chat session, on a reply
// whose text is one tenth placeholders cut into token-sized pieces; and frames per second for a
// compressed frame of 1 MiB.
#include <benchmark/benchmark.h>

#include "adapters/bench_support.h"
#include "adapters/chatgpt_web.h"
#include "adapters/claude_completion.h"
#include "adapters/claude_web_session.h"

namespace {

using namespace kelp_adapters;
using namespace kelp_adapters::bench_support;

template <class Make, class Run>
void per_event(benchmark::State& state, Make make, Run run) {
  const std::vector<std::string> events = make();
  std::size_t bytes = 0;
  for (auto _ : state) bytes += run(events);
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events.size()));
  // CPU seconds per event, shown with an SI prefix ("1.5u" is 1.5 microseconds).
  state.counters["per_event"] = benchmark::Counter(static_cast<double>(state.iterations() * events.size()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <class Stream>
std::size_t push_each(const std::vector<std::string>& events) {
  Stream s(setup().engine, setup().scope);
  std::size_t n = 0;
  for (const std::string& e : events) n += s.push(e).size();
  return n + s.finish().size();
}

void BM_ChatgptReplyStream(benchmark::State& s) { per_event(s, chatgpt_events, push_each<chatgpt_web::ReplyStream>); }
void BM_ClaudeCompletionStream(benchmark::State& s) {
  per_event(s, completion_events, push_each<claude_completion::ReplyStream>);
}
void BM_ClaudeChatFrames(benchmark::State& s) {
  per_event(s, chat_frames, [](const std::vector<std::string>& frames) {
    claude_web::ChatSession session(setup().engine, setup().scope);
    std::size_t n = 0;
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) n += session.restore_frame(frames[i]).size();
    return n + session.finish_frame(frames.back()).size();
  });
}
BENCHMARK(BM_ChatgptReplyStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClaudeCompletionStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClaudeChatFrames)->Unit(benchmark::kMillisecond);

// One compressed frame whose message is 1 MiB of text fields (4 KiB each). Arg 0: no placeholder,
// so the frame is inflated, read and passed on as it came; arg 1: one tenth placeholders, so it is
// also rewritten and compressed again.
void BM_ClaudeGzipFrame1MiB(benchmark::State& state) {
  const bool placeholders = state.range(0) != 0;
  std::string text;
  for (const std::string& p : pieces()) text += p;
  if (!placeholders) {
    for (char& c : text) c = c == '[' ? '(' : c;
  }
  std::string message;
  while (message.size() < (std::size_t{1} << 20)) claude_web::put_bytes_field(2, std::string_view(text).substr(0, 4096), message);
  std::string frame;
  claude_web::put_frame(claude_web::kCompressed, *claude_web::gzip(message), frame);
  std::size_t bytes = 0;
  for (auto _ : state) {
    claude_web::ChatSession session(setup().engine, setup().scope);
    bytes += session.restore_frame(frame).size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));  // frames per second
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_ClaudeGzipFrame1MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
