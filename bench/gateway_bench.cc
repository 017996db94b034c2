// The gateway's cost as an API client sees it, against the same loopback fake provider called
// directly: added latency by body size (p50 and p95 as counters, in ms), requests per second at 8
// and 64 connections, CPU time and context switches per request, the delay added to streamed
// events and to the first byte of an answer, the peak memory of a large request and what stays
// after a burst of them, and the time streamed restoration adds per event. Clients speak plain
// HTTP/1.1 with keep-alive over blocking sockets, so the client's own cost is small and the same
// for both roads. Every benchmark that takes a mode runs in redact (0) and off (1).
//
//   build/release/bench/kelp_bench --benchmark_filter=Gateway
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <thread>

#include "bench/chat_body.h"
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

// One keep-alive HTTP/1.1 connection; a request at a time. Answers come whole (Content-Length)
// or in chunks, as the gateway streams them.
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

  // `more`: further header lines, each ending in CRLF.
  void send_post(std::string_view path, std::string_view host, std::string_view body, std::string_view more = {}) {
    std::string head = "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n" + std::string(more) + "\r\n";
    if (body.size() < 64 * 1024) {
      write_all(head + std::string(body));
    } else {
      write_all(head);
      write_all(body);
    }
  }

  // The answer's status; its body is then read through `next_piece`.
  int read_head() {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) read_more();
    const int status = std::atoi(buf_.c_str() + 9);
    std::string lower = buf_.substr(0, end);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    chunked_ = lower.find("transfer-encoding: chunked") != std::string::npos;
    left_ = 0;
    if (auto at = lower.find("content-length:"); at != std::string::npos) left_ = std::stoul(lower.substr(at + 15));
    buf_.erase(0, end + 4);
    return status;
  }

  // The next piece of the body as it arrives (a chunk, or what the socket had), none at its end.
  std::optional<std::string> next_piece() {
    if (!chunked_) {
      if (left_ == 0) return std::nullopt;
      if (buf_.empty()) read_more();
      const std::size_t n = std::min(left_, buf_.size());
      std::string piece = buf_.substr(0, n);
      buf_.erase(0, n);
      left_ -= n;
      return piece;
    }
    std::size_t line;
    while ((line = buf_.find("\r\n")) == std::string::npos) read_more();
    const std::size_t size = std::stoul(buf_.substr(0, line), nullptr, 16);
    while (buf_.size() < line + 2 + size + 2) read_more();
    std::string piece = buf_.substr(line + 2, size);
    buf_.erase(0, line + 2 + size + 2);
    if (size == 0) return std::nullopt;
    return piece;
  }

  // The status of a POST of `body` to `path`; the answer's body is read and dropped.
  int post(std::string_view path, std::string_view host, std::string_view body, std::string_view more = {}) {
    send_post(path, host, body, more);
    const int status = read_head();
    while (next_piece()) {
    }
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
  bool chunked_ = false;
  std::size_t left_ = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// A provider on threads of its own that reads each request body and drops it, so that it holds
// no memory a peak could count. Streaming, it answers with Chat Completions events, each stamped
// with the moment it is written (steady clock, ns, in "created"), `kEvents` of them 1 ms apart;
// the client reads each stamp as the event arrives, so the delay is measured per event and needs
// no clock shared with anything but this process. Otherwise it answers `kAnswer` whole.
class PacedProvider {
 public:
  static constexpr int kEvents = 50;

  explicit PacedProvider(bool streams = true) : streams_(streams), fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("listen failed");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~PacedProvider() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : connections_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }

  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  }

 private:
  void accept_loop() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (stopping_) {
        ::close(c);
        return;
      }
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connections_.emplace_back([this, c] { serve(c); });
    }
  }
  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  static std::string chunk(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
  }
  void serve(int fd) {
    std::string in;
    char buf[65536];
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return (void)::close(fd);
        in.append(buf, static_cast<std::size_t>(n));
      }
      std::string lower = in.substr(0, end);
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
      std::size_t length = 0;
      if (auto at = lower.find("content-length:"); at != std::string::npos) length = std::stoul(lower.substr(at + 15));
      // The body is read and dropped as it comes.
      std::size_t have = std::min(length, in.size() - (end + 4));
      in.erase(0, end + 4 + have);
      while (have < length) {
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, length - have), 0);
        if (n <= 0) return (void)::close(fd);
        have += static_cast<std::size_t>(n);
      }
      if (!streams_) {
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(kAnswer.size()) + "\r\n\r\n" + kAnswer))
          break;
        continue;
      }
      if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"))
        break;
      bool ok = true;
      for (int i = 0; i < kEvents && ok; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::string e = R"(data: {"id":"c","object":"chat.completion.chunk","created":)" +
                              std::to_string(now_ns()) +
                              R"(,"model":"gpt-test","choices":[{"index":0,"delta":{"content":"Some words. "}}]})" "\n\n";
        ok = send_all(fd, chunk(e));
      }
      if (!ok || !send_all(fd, chunk("data: [DONE]\n\n") + "0\r\n\r\n")) break;
    }
    ::close(fd);
  }

  bool streams_;
  int fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;  // joined at the end; one per connection the run opens
};

using kelp_config::Mode;

Mode mode_of(const benchmark::State& state, int arg) { return state.range(arg) == 0 ? Mode::redact : Mode::off; }

// The allocator set as kelp-headless sets it, since the gateway runs in this process here.
// `upstream` replaces the fake as both providers' address; `more` changes further settings.
std::unique_ptr<Gateway> gateway(Mode mode = Mode::redact, std::string upstream = {},
                                 std::function<void(kelp_config::Settings&)> more = nullptr) {
  static const bool reusing = kelp_platform::keep_freed_memory_for_reuse();
  (void)reusing;
  return std::make_unique<Gateway>(
      answer,
      [mode, upstream, more](kelp_config::Settings& s) {
        s.proxy.max_body_mb = 64;
        s.behavior.mode = mode;
        if (more) more(s);
        if (!upstream.empty()) s.providers.openai.upstream = s.providers.anthropic.upstream = upstream;
      },
      ServerOptions{}, 2);
}

// The whole process's CPU time and context switches so far, every thread counted (those that
// ended too): the kernel's own accounting, as getrusage reports it.
struct Usage {
  double cpu_us = 0;
  double switches = 0;  // voluntary (waits) and involuntary (preemptions)
  // The voluntary ones alone: a thread waiting for another's work. Preemptions follow the
  // machine's load; these follow the process's own design.
  double waits = 0;
  double faults = 0;  // minor page faults: pages the process touched for the first time
};
Usage usage() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return {us(u.ru_utime) + us(u.ru_stime), static_cast<double>(u.ru_nvcsw + u.ru_nivcsw), static_cast<double>(u.ru_nvcsw),
          static_cast<double>(u.ru_minflt)};
}
Usage operator-(Usage a, Usage b) {
  return {a.cpu_us - b.cpu_us, a.switches - b.switches, a.waits - b.waits, a.faults - b.faults};
}
Usage operator+(Usage a, Usage b) {
  return {a.cpu_us + b.cpu_us, a.switches + b.switches, a.waits + b.waits, a.faults + b.faults};
}
Usage operator/(Usage a, double n) { return {a.cpu_us / n, a.switches / n, a.waits / n, a.faults / n}; }

// Each iteration sends the same body once directly and once through the gateway, on two
// keep-alive connections; the counters are the latencies' p50 and p95 and their difference.
void BM_GatewayAddedLatency(benchmark::State& state) {
  auto g = gateway(mode_of(state, 1));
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
BENCHMARK(BM_GatewayAddedLatency)
    ->ArgNames({"bytes", "off"})
    ->Args({1 << 10, 0})
    ->Args({1 << 10, 1})
    ->Args({64 << 10, 0})
    ->Args({64 << 10, 1})
    ->Iterations(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_GatewayAddedLatency)->ArgNames({"bytes", "off"})->Args({1 << 20, 0})->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GatewayAddedLatency)->ArgNames({"bytes", "off"})->Args({2 << 20, 0})->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GatewayAddedLatency)->ArgNames({"bytes", "off"})->Args({8 << 20, 0})->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GatewayAddedLatency)->ArgNames({"bytes", "off"})->Args({32 << 20, 0})->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();

// The chat request bodies of request_bench.cc (bench/chat_body.h: turns of prose, code, logs,
// tables and JSON with about 420 distinct values per MiB) through the gateway in redact mode, as
// BM_GatewayAddedLatency sends its bodies. Values known: every request in the profile's scope,
// which the first exchanges filled; new: each request a conversation of its own (a "thread-id"
// header, the vault's scope set to conversations), so the vault numbers every value anew. The
// provider reads each body and drops it, as in BM_GatewayPeakMemory: the test server copies
// every body it is sent twice, which on large bodies costs more than the gateway and varies.
void BM_GatewayChatRequest(benchmark::State& state) {
  const bool fresh = state.range(1) == 0;
  PacedProvider provider(false);
  auto g = gateway(Mode::redact, provider.url(), [fresh](kelp_config::Settings& s) {
    if (fresh) s.vault.scope = kelp_config::Scope::conversation;
  });
  const std::string body = kelp_bench::chat_body(static_cast<std::size_t>(state.range(0)) << 20, 23).json;
  const std::string direct_host = "127.0.0.1:" + std::to_string(provider.port());
  Connection direct(provider.port()), through(g->port);
  long conversation = 0;
  auto via_gateway = [&] {
    const std::string thread = fresh ? "thread-id: c" + std::to_string(conversation++) + "\r\n" : std::string();
    return through.post("/openai/v1/chat/completions", g->address, body, thread);
  };
  for (int i = 0; i < 3; ++i) {
    if (via_gateway() != 200) state.SkipWithError("gateway call failed");
    (void)direct.post(kChatPath, direct_host, body);
  }
  std::vector<double> direct_ms, gateway_ms;
  Usage direct_use, gateway_use;
  for (auto _ : state) {
    Usage before = usage();
    Clock::time_point t = Clock::now();
    if (direct.post(kChatPath, direct_host, body) != 200) state.SkipWithError("direct call failed");
    direct_ms.push_back(ms_since(t));
    direct_use = direct_use + (usage() - before);
    before = usage();
    t = Clock::now();
    if (via_gateway() != 200) state.SkipWithError("gateway call failed");
    gateway_ms.push_back(ms_since(t));
    gateway_use = gateway_use + (usage() - before);
  }
  const double n = static_cast<double>(state.iterations());
  // What the gateway's threads still do once the answer is out is counted with the next request.
  state.counters["added_cpu_ms"] = (gateway_use.cpu_us - direct_use.cpu_us) / n / 1000;
  state.counters["added_faults"] = (gateway_use.faults - direct_use.faults) / n;
  const double d50 = percentile(direct_ms, 0.5), g50 = percentile(gateway_ms, 0.5);
  state.counters["direct_p50_ms"] = d50;
  state.counters["gateway_p50_ms"] = g50;
  state.counters["added_p50_ms"] = g50 - d50;
  state.counters["added_p95_ms"] = percentile(gateway_ms, 0.95) - percentile(direct_ms, 0.95);
  state.counters["added_ms_per_mib"] = (g50 - d50) / static_cast<double>(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_GatewayChatRequest)
    ->ArgNames({"mib", "values"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_GatewayChatRequest)
    ->ArgNames({"mib", "values"})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_GatewayChatRequest)
    ->ArgNames({"mib", "values"})
    ->Args({32, 0})
    ->Args({32, 1})
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What one 1 KiB request costs the process: CPU time and context switches, 2,000 requests
// directly and then 2,000 through the gateway on one keep-alive connection. The client and the
// fake are in both figures; `added_*` is the gateway's own share.
void BM_GatewayCostPerRequest(benchmark::State& state) {
  auto g = gateway(mode_of(state, 0));
  constexpr int kRequests = 2000;
  const std::string body = body_of_size(1 << 10);
  const std::string direct_host = "127.0.0.1:" + std::to_string(g->fake.port());
  Connection direct(g->fake.port()), through(g->port);
  auto cost = [&](Connection& c, std::string_view path, std::string_view host) {
    for (int i = 0; i < 50; ++i) (void)c.post(path, host, body);
    const Usage before = usage();
    for (int i = 0; i < kRequests; ++i)
      if (c.post(path, host, body) != 200) state.SkipWithError("call failed");
    // What the gateway still does once the answer is out (the activity record) belongs to it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Usage used = usage() - before;
    g->fake.forget_seen();
    return used / kRequests;
  };
  for (auto _ : state) {
    const Usage d = cost(direct, kChatPath, direct_host);
    const Usage w = cost(through, "/openai/v1/chat/completions", g->address);
    state.counters["direct_cpu_us"] = d.cpu_us;
    state.counters["gateway_cpu_us"] = w.cpu_us;
    state.counters["added_cpu_us"] = w.cpu_us - d.cpu_us;
    state.counters["direct_switches"] = d.switches;
    state.counters["gateway_switches"] = w.switches;
    state.counters["added_switches"] = w.switches - d.switches;
    state.counters["added_waits"] = w.waits - d.waits;
  }
}
BENCHMARK(BM_GatewayCostPerRequest)->ArgName("off")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Requests per second with `connections` clients sending 1 KiB requests back to back for two
// seconds, directly and through the gateway.
void BM_GatewayThroughput(benchmark::State& state) {
  auto g = gateway();
  const auto connections = static_cast<int>(state.range(0));
  const std::string body = body_of_size(1 << 10);
  Usage per_request;
  auto run = [&](std::uint16_t port, std::string path, std::string host) {
    std::atomic<std::int64_t> done{0}, failed{0};
    const Usage before = usage();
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
    const Usage used = usage() - before;
    per_request = used / static_cast<double>(std::max<std::int64_t>(1, done));
    g->fake.forget_seen();
    if (failed) state.SkipWithError("requests failed");
    return static_cast<double>(done) / 2.0;
  };
  for (auto _ : state) {
    state.counters["direct_rps"] = run(g->fake.port(), std::string(kChatPath), "127.0.0.1");
    const Usage d = per_request;
    state.counters["gateway_rps"] = run(g->port, "/openai/v1/chat/completions", g->address);
    state.counters["added_cpu_us"] = per_request.cpu_us - d.cpu_us;
    state.counters["added_switches"] = per_request.switches - d.switches;
    state.counters["added_waits"] = per_request.waits - d.waits;
  }
}
BENCHMARK(BM_GatewayThroughput)->Arg(8)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

using kelp_bench::memory_mib;
using kelp_bench::trimmed_base;

// The peak resident memory while one request of `mib` MiB goes directly, then through the
// gateway, to a provider that drops what it reads; the difference is what the gateway holds at
// its peak, also as a multiple of the body.
void BM_GatewayPeakMemory(benchmark::State& state) {
  PacedProvider provider(false);
  auto g = gateway(mode_of(state, 1), provider.url());
  const std::string body = body_of_size(static_cast<std::size_t>(state.range(0)) << 20);
  const std::string direct_host = "127.0.0.1:" + std::to_string(provider.port());
  for (auto _ : state) {
    Connection direct(provider.port()), through(g->port);
    double base = trimmed_base();
    if (direct.post(kChatPath, direct_host, body) != 200) state.SkipWithError("direct call failed");
    const double direct_peak = memory_mib("VmHWM:") - base;
    base = trimmed_base();
    if (through.post("/openai/v1/chat/completions", g->address, body) != 200) state.SkipWithError("gateway call failed");
    const double gateway_peak = memory_mib("VmHWM:") - base;
    state.counters["direct_peak_mib"] = direct_peak;
    state.counters["gateway_peak_mib"] = gateway_peak;
    state.counters["added_peak_mib"] = gateway_peak - direct_peak;
    state.counters["added_per_body"] = (gateway_peak - direct_peak) / static_cast<double>(state.range(0));
  }
}
BENCHMARK(BM_GatewayPeakMemory)
    ->ArgNames({"mib", "off"})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Args({32, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What the process keeps after a burst: its resident size at rest (nothing trimmed by hand),
// then 16 requests of 8 MiB on 4 connections at once through the gateway, then the size right
// after and once it has had 3 seconds to give memory back. The provider drops what it reads: the
// test server, which runs in this process too, keeps each connection's read buffer as large as
// the largest body it read (32 MiB over the gateway's four pooled connections), which is not
// the gateway's to give back.
void BM_GatewayMemoryAfterBurst(benchmark::State& state) {
  PacedProvider provider(false);
  auto g = gateway(mode_of(state, 0), provider.url());
  const std::string body = body_of_size(8 << 20);
  const std::string small = body_of_size(1 << 10);
  for (auto _ : state) {
    {
      Connection c(g->port);
      for (int i = 0; i < 20; ++i) c.post("/openai/v1/chat/completions", g->address, small);
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double idle = memory_mib("VmRSS:");
    std::vector<std::thread> clients;
    std::atomic<int> failed{0};
    for (int i = 0; i < 4; ++i)
      clients.emplace_back([&] {
        Connection c(g->port);
        for (int j = 0; j < 4; ++j)
          if (c.post("/openai/v1/chat/completions", g->address, body) != 200) ++failed;
      });
    for (auto& t : clients) t.join();
    if (failed) state.SkipWithError("requests failed");
    state.counters["idle_mib"] = idle;
    state.counters["after_burst_mib"] = memory_mib("VmRSS:") - idle;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    state.counters["after_3s_mib"] = memory_mib("VmRSS:") - idle;
  }
}
BENCHMARK(BM_GatewayMemoryAfterBurst)->ArgName("off")->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads one streamed answer off a keep-alive connection: the time its head arrived after the
// request was sent (ms), and each event's delay from its stamp to its arrival (ms).
struct Streamed {
  double first_byte_ms = 0;
  std::vector<double> event_ms;
};
Streamed read_stream(Connection& c, std::string_view path, std::string_view host, std::string_view request) {
  Streamed out;
  const Clock::time_point start = Clock::now();
  c.send_post(path, host, request);
  if (c.read_head() != 200) throw std::runtime_error("streamed call failed");
  out.first_byte_ms = ms_since(start);
  std::string body;
  std::size_t scanned = 0;
  while (auto piece = c.next_piece()) {
    const std::int64_t now = PacedProvider::now_ns();
    body += *piece;
    static constexpr std::string_view kStamp = "\"created\":";
    for (std::size_t at; (at = body.find(kStamp, scanned)) != std::string::npos;) {
      const std::size_t digits = at + kStamp.size();
      std::size_t stop = digits;
      while (stop < body.size() && std::isdigit(static_cast<unsigned char>(body[stop]))) ++stop;
      if (stop == body.size()) break;  // the stamp goes on in the next piece
      out.event_ms.push_back(static_cast<double>(now - std::stoll(body.substr(digits, stop - digits))) / 1e6);
      scanned = stop;
    }
  }
  return out;
}

// Streamed answers of 50 events, 1 ms apart, directly and through the gateway, alternately on
// two keep-alive connections: p50 of each event's delay and of the time to the answer's head.
void BM_GatewayStreamedEvents(benchmark::State& state) {
  PacedProvider provider;
  auto g = gateway(mode_of(state, 0), provider.url());
  const std::string body =
      R"({"model":"gpt-test","stream":true,"messages":[{"role":"user","content":"Write to ann@example.com today"}]})";
  const std::string direct_host = "127.0.0.1:" + std::to_string(provider.port());
  Connection direct(provider.port()), through(g->port);
  std::vector<double> direct_events, gateway_events, direct_first, gateway_first;
  auto direct_call = [&] { return read_stream(direct, kChatPath, direct_host, body); };
  auto gateway_call = [&] { return read_stream(through, "/openai/v1/chat/completions", g->address, body); };
  (void)direct_call();
  (void)gateway_call();
  for (auto _ : state) {
    Streamed d = direct_call();
    Streamed w = gateway_call();
    if (d.event_ms.size() != PacedProvider::kEvents || w.event_ms.size() != PacedProvider::kEvents)
      state.SkipWithError("events went missing");
    direct_events.insert(direct_events.end(), d.event_ms.begin(), d.event_ms.end());
    gateway_events.insert(gateway_events.end(), w.event_ms.begin(), w.event_ms.end());
    direct_first.push_back(d.first_byte_ms);
    gateway_first.push_back(w.first_byte_ms);
  }
  const double de = percentile(direct_events, 0.5), ge = percentile(gateway_events, 0.5);
  const double df = percentile(direct_first, 0.5), gf = percentile(gateway_first, 0.5);
  state.counters["direct_event_p50_ms"] = de;
  state.counters["gateway_event_p50_ms"] = ge;
  state.counters["added_event_p50_ms"] = ge - de;
  state.counters["added_event_p95_ms"] = percentile(gateway_events, 0.95) - percentile(direct_events, 0.95);
  state.counters["direct_first_byte_p50_ms"] = df;
  state.counters["gateway_first_byte_p50_ms"] = gf;
  state.counters["added_first_byte_p50_ms"] = gf - df;
}
BENCHMARK(BM_GatewayStreamedEvents)->ArgName("off")->Arg(0)->Arg(1)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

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
