// Speed of the chat-website protection's hot paths: reading a WebRequest with a 1 MiB body,
// removing the privacy note from streamed bytes, a reply session's cost per event or frame next
// to the bare adapter's, and filing a session in a full map.
#include <benchmark/benchmark.h>

#include "adapters/bench_support.h"
#include "text/base64.h"
#include "web/note.h"
#include "web/records.h"
#include "web/session.h"
#include "web/test_host.h"

namespace {

using namespace kelp_web;
using kelp_adapters::bench_support::pieces;
std::string js(std::string_view s) { return kelp_adapters::bench_support::quoted(s); }

testing::NoteWorld& world() {
  static testing::NoteWorld w("bench");
  return w;
}

void BM_WebRequestDecode1MiB(benchmark::State& state) {
  std::string body;
  for (const std::string& p : pieces()) body += p;
  while (body.size() < (std::size_t{1} << 20)) body += body;
  body.resize(std::size_t{1} << 20);
  const std::string json = R"({"site":"claude.ai","method":"POST","path":"/api/organizations/o/chat_conversations/c/completion","body":)" +
                           js(kelp_text::base64::encode(body)) + R"(,"kelp_files":0})";
  std::size_t n = 0;
  for (auto _ : state) {
    auto r = decide::decode_web_request(json);
    n += r->body_bytes()->size();
  }
  benchmark::DoNotOptimize(n);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_WebRequestDecode1MiB)->Unit(benchmark::kMillisecond);

// 1 MiB of a streamed reply in 16 KiB pieces; arg 1: the note stands once in each piece.
void BM_StripNoteStream(benchmark::State& state) {
  const note::Forms& forms = world().forms;
  std::string escaped;
  kelp_text::json::json_escape(forms[0], escaped);
  std::vector<std::string> chunks;
  std::string event;
  for (const std::string& p : pieces()) event += "event: delta\ndata: {\"v\":" + js(p) + "}\n\n";
  for (std::size_t at = 0; chunks.size() < 64; at = (at + 16384) % (event.size() - 16384)) {
    std::string chunk = event.substr(at, 16384);
    if (state.range(0)) chunk.insert(chunk.find("{\"v\":\"") + 6, escaped);
    chunks.push_back(std::move(chunk));
  }
  std::size_t total = 0, n = 0;
  for (const std::string& c : chunks) total += c.size();
  for (auto _ : state) {
    for (const std::string& c : chunks) n += note::strip_note_stream(c, forms).size();
  }
  benchmark::DoNotOptimize(n);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_StripNoteStream)->Arg(0)->Arg(1);

// The same events as the adapters' own reply benchmarks, pushed one at a time through a session
// that carries the note's forms.
using kelp_adapters::bench_support::chat_frames;
using kelp_adapters::bench_support::chatgpt_events;
using kelp_adapters::bench_support::completion_events;

template <class Make>
void per_event(benchmark::State& state, std::vector<std::string> (*events_of)(), Make make,
               std::optional<std::string> content_type) {
  const std::vector<std::string> events = events_of();
  testing::NoteWorld& w = world();
  std::size_t bytes = 0;
  for (auto _ : state) {
    session::Session s(*w.host, make(), "claude.ai", "web_claude_chat", settings::Mode::redact,
                       settings::Outcome::sent);
    s.forms = w.forms;
    s.content_type = content_type;
    for (std::size_t i = 0; i < events.size(); ++i) bytes += s.push(*w.host, events[i], i + 1 == events.size()).size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events.size()));
  state.counters["per_event"] = benchmark::Counter(static_cast<double>(state.iterations() * events.size()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SessionChatgptReply(benchmark::State& s) {
  per_event(s, chatgpt_events, [] { return session::chatgpt_reply(world().host->engine(), world().scope, false); },
            "text/event-stream");
}
void BM_SessionClaudeCompletion(benchmark::State& s) {
  per_event(s, completion_events, [] { return session::claude_completion(world().host->engine(), world().scope); },
            "text/event-stream");
}
void BM_SessionClaudeChatFrames(benchmark::State& s) {
  per_event(s, chat_frames, [] { return session::claude_chat(world().host->engine(), world().scope); },
            "application/connect+proto");
}
BENCHMARK(BM_SessionChatgptReply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionClaudeCompletion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionClaudeChatFrames)->Unit(benchmark::kMillisecond);

// One insertion into a map that holds 511 sessions (the new one taken out again afterwards).
void BM_SessionsInsertAt512(benchmark::State& state) {
  testing::NoteWorld& w = world();
  session::Sessions map;
  auto make = [&] {
    return session::Session(*w.host, session::restore::ClaudeChatList{}, "claude.ai", "web_claude_sidebar",
                            settings::Mode::redact, settings::Outcome::sent);
  };
  while (map.size() < session::Sessions::kMaxSessions - 1) (void)map.insert(*w.host, make());
  for (auto _ : state) {
    auto r = map.insert(*w.host, make());
    state.PauseTiming();
    (void)map.take(r->ticket);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SessionsInsertAt512)->Unit(benchmark::kMicrosecond);

}  // namespace
