// The gateway's cost as an API client sees it, against the same loopback fake provider called
// directly: added latency by body size (p50 and p95 as counters, in ms), requests per second at 8
// and 64 connections, the peak memory of a 32 MiB request, and the time streamed restoration
// adds per event. Clients speak plain HTTP/1.1 with keep-alive over blocking sockets, so the
// client's own cost is small and the same for both roads.
//
//   build/release/bench/kelp_bench --benchmark_filter=Gateway
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include "bench/memory.h"
#include "platform/memory_reuse.h"
#include "proxy/gateway/gateway_test_support.h"
#include "proxy/gateway/sse_stream.h"

namespace kelp_proxy {
namespace {

using namespace test_support;
using handler::rewrite_sse;
using handler::StreamDone;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kChatPath = "/v1/chat/completions";
const std::string kAnswer =
    R"({"id":"c","object":"chat.completion","model":"gpt-test","choices":[{"index":0,"message":{"role":"assistant","content":"Sent to [EMAIL_1]."},"finish_reason":"stop"}]})";

kelp_testing::Reply answer(const SeenRequest&) {
  return Reply::full(200, kAnswer, {{"Content-Type", "application/json"}});
}

// A Chat Completions request of about `size` bytes: prose with one e-mail address near the start.
std::string body_of_size(std::size_t size) {
  static constexpr std::string_view kProse =
      "The quarterly figures look steady, and the team wants to go over the plan on Thursday. ";
  std::string text = "Please write to ann@example.com about this. ";
  while (text.size() + 128 < size) text.append(kProse.substr(0, std::min(kProse.size(), size - 128 - text.size())));
  bj::object o;
  o["model"] = "gpt-test";
  bj::array messages;
  messages.push_back(bj::object{{"role", "user"}, {"content", text}});
  o["messages"] = std::move(messages);
  return kelp_text::json::write(o);
}

// One keep-alive HTTP/1.1 connection; a request at a time.
class Connection {
 public:
  explicit Connection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The status of a POST of `body` to `path`; the answer's body is read and dropped.
  int post(std::string_view path, std::string_view host, std::string_view body) {
    std::string head = "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n";
    if (body.size() < 64 * 1024) {
      write_all(head + std::string(body));
    } else {
      write_all(head);
      write_all(body);
    }
    buf_.clear();
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) read_more();
    const int status = std::atoi(buf_.c_str() + 9);
    std::size_t length = 0;
    std::string lower = buf_.substr(0, end);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (auto at = lower.find("content-length:"); at != std::string::npos) length = std::stoul(lower.substr(at + 15));
    while (buf_.size() < end + 4 + length) read_more();
    return status;
  }

 private:
  void write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void read_more() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("connection closed");
    buf_.append(chunk, static_cast<std::size_t>(n));
  }

  int fd_;
  std::string buf_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The allocator set as kelp-headless sets it, since the gateway runs in this process here.
std::unique_ptr<Gateway> gateway() {
  static const bool reusing = kelp_platform::keep_freed_memory_for_reuse();
  (void)reusing;
  return std::make_unique<Gateway>(answer, [](kelp_config::Settings& s) { s.proxy.max_body_mb = 64; }, ServerOptions{},
                                   2);
}

// Each iteration sends the same body once directly and once through the gateway, on two
// keep-alive connections; the counters are the latencies' p50 and p95 and their difference.
void BM_GatewayAddedLatency(benchmark::State& state) {
  auto g = gateway();
  const std::string body = body_of_size(static_cast<std::size_t>(state.range(0)));
  const std::string direct_host = "127.0.0.1:" + std::to_string(g->fake.port());
  Connection direct(g->fake.port()), through(g->port);
  // The first exchanges of a size grow the allocator's heaps and start the worker threads
  // (20-80 ms each at 2 MiB on this machine, against 5 ms after); they are sent before the timed
  // ones, the first one's time reported apart.
  Clock::time_point t = Clock::now();
  for (int i = 0; i < 5; ++i) {
    if (through.post("/openai/v1/chat/completions", g->address, body) != 200) state.SkipWithError("gateway call failed");
    if (i == 0) state.counters["gateway_first_ms"] = ms_since(t);
    (void)direct.post(kChatPath, direct_host, body);
    g->fake.forget_seen();
  }
  std::vector<double> direct_ms, gateway_ms;
  for (auto _ : state) {
    t = Clock::now();
    if (direct.post(kChatPath, direct_host, body) != 200) state.SkipWithError("direct call failed");
    direct_ms.push_back(ms_since(t));
    t = Clock::now();
    if (through.post("/openai/v1/chat/completions", g->address, body) != 200) state.SkipWithError("gateway call failed");
    gateway_ms.push_back(ms_since(t));
    g->fake.forget_seen();
  }
  const double d50 = percentile(direct_ms, 0.5), d95 = percentile(direct_ms, 0.95);
  const double g50 = percentile(gateway_ms, 0.5), g95 = percentile(gateway_ms, 0.95);
  state.counters["direct_p50_ms"] = d50;
  state.counters["direct_p95_ms"] = d95;
  state.counters["gateway_p50_ms"] = g50;
  state.counters["gateway_p95_ms"] = g95;
  state.counters["added_p50_ms"] = g50 - d50;
  state.counters["added_p95_ms"] = g95 - d95;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
// Iterations by size, so that the large bodies do not take minutes.
BENCHMARK(BM_GatewayAddedLatency)->Arg(1 << 10)->Iterations(500)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GatewayAddedLatency)->Arg(64 << 10)->Iterations(500)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GatewayAddedLatency)->Arg(1 << 20)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GatewayAddedLatency)->Arg(2 << 20)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GatewayAddedLatency)->Arg(32 << 20)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();

// Requests per second with `connections` clients sending 1 KiB requests back to back for two
// seconds, directly and through the gateway.
void BM_GatewayThroughput(benchmark::State& state) {
  auto g = gateway();
  const auto connections = static_cast<int>(state.range(0));
  const std::string body = body_of_size(1 << 10);
  auto run = [&](std::uint16_t port, std::string path, std::string host) {
    std::atomic<std::int64_t> done{0}, failed{0};
    const auto until = Clock::now() + std::chrono::seconds(2);
    std::vector<std::thread> clients;
    for (int i = 0; i < connections; ++i)
      clients.emplace_back([&] {
        try {
          Connection c(port);
          while (Clock::now() < until) (c.post(path, host, body) == 200 ? done : failed)++;
        } catch (const std::exception&) {
          ++failed;
        }
      });
    for (auto& t : clients) t.join();
    g->fake.forget_seen();
    if (failed) state.SkipWithError("requests failed");
    return static_cast<double>(done) / 2.0;
  };
  for (auto _ : state) {
    state.counters["direct_rps"] = run(g->fake.port(), std::string(kChatPath), "127.0.0.1");
    state.counters["gateway_rps"] = run(g->port, "/openai/v1/chat/completions", g->address);
  }
}
BENCHMARK(BM_GatewayThroughput)->Arg(8)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

using kelp_bench::memory_mib;
using kelp_bench::trimmed_base;

// The peak resident memory while one 32 MiB request goes directly, then through the gateway; the
// difference is what the gateway holds at its peak (the collected body, the parsed document,
// the redacted copy).
void BM_GatewayPeakMemory32MiB(benchmark::State& state) {
  auto g = gateway();
  const std::string body = body_of_size(32 << 20);
  const std::string direct_host = "127.0.0.1:" + std::to_string(g->fake.port());
  for (auto _ : state) {
    Connection direct(g->fake.port()), through(g->port);
    g->fake.forget_seen();
    double base = trimmed_base();
    direct.post(kChatPath, direct_host, body);
    g->fake.forget_seen();
    const double direct_peak = memory_mib("VmHWM:") - base;
    base = trimmed_base();
    through.post("/openai/v1/chat/completions", g->address, body);
    g->fake.forget_seen();
    const double gateway_peak = memory_mib("VmHWM:") - base;
    state.counters["direct_peak_mib"] = direct_peak;
    state.counters["gateway_peak_mib"] = gateway_peak;
    state.counters["added_peak_mib"] = gateway_peak - direct_peak;
  }
}
BENCHMARK(BM_GatewayPeakMemory32MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// An upstream that gives one prepared piece per poll.
class Pieces final : public BodyStream {
 public:
  explicit Pieces(const std::vector<std::string>& pieces) : pieces_(pieces.begin(), pieces.end()) {}
  boost::asio::awaitable<kelp::expected<std::optional<std::string>, std::string>> next() override {
    if (pieces_.empty()) co_return std::nullopt;
    std::string p = std::move(pieces_.front());
    pieces_.pop_front();
    co_return p;
  }

 private:
  std::deque<std::string> pieces_;
};

// Streamed restoration alone: Chat Completions events, one per upstream piece, each with a
// placeholder split across two events, restored and written out. Time per event.
void BM_GatewayStreamedRestorationPerEvent(benchmark::State& state) {
  auto g = gateway();
  const kelp_engine::ScopeId scope = kelp_engine::ScopeId::profile("default");
  (void)g->core->engine->redact_text(scope, std::string(kValue));  // "[EMAIL_1]" is known
  const kelp_adapters::Adapter& chat = kelp_adapters::route(true, "v1/chat/completions");
  constexpr int kEvents = 1000;
  std::vector<std::string> pieces;
  for (int i = 0; i < kEvents; ++i) {
    const char* text = i % 2 ? "AIL_1] is the address, " : "Write to [EM";
    pieces.push_back(R"(data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":")" +
                     std::string(text) + "\"}}]}\n\n");
  }
  pieces.push_back("data: [DONE]\n\n");
  std::size_t out = 0;
  for (auto _ : state) {
    StreamDone done(g->core, scope, ActivityRecord::make("openai", "openai_chat", "redact", 0), false);
    auto body = rewrite_sse(std::make_unique<Pieces>(pieces), chat.stream_rewriter({scope, g->core->engine, true}),
                            std::move(done));
    kelp_net::run([&]() -> boost::asio::awaitable<void> {
      for (;;) {
        auto piece = co_await body->next();
        if (!piece || !*piece) co_return;
        out += (*piece)->size();
      }
    }());
  }
  benchmark::DoNotOptimize(out);
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_GatewayStreamedRestorationPerEvent)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelp_proxy
