// The interception listener's own cost: CONNECT and TLS handshakes per second with the leaf
// cache cold (a new host each time: a key made and signed) and warm; a chat call's time through
// dispatch over the same body passed straight through (p95 in ms); tunnel throughput; and the
// memory of idle connections waiting for their CONNECT head.
//
//   build/release/bench/kelp_bench --benchmark_filter='Listener'
//
// Handshakes with the apps' side in processes of their own, the listener on the first half of the
// CPUs given and the apps on the rest:
//
//   taskset -c 0-3 build/release/bench/kelp_bench --benchmark_filter='ListenerHandshakesApart'
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <vector>

#include "proxy/listen/dispatch.h"
#include "proxy/listen/listener_testing.h"

// Where kelp_handshake_client was built; kelp_bench's build writes this into a file of its own, not
// onto every benchmark's command line, so that a clone in another folder hits the compiler cache.
const char* kelp_handshake_client_path();

namespace kelp_proxy::listen {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

ListenOptions echoing() {
  ListenOptions o;
  o.serve = [](std::shared_ptr<Core>, std::string, HttpRequest) -> boost::asio::awaitable<HttpResponse> {
    co_return HttpResponse::whole(200, "text/plain", "ok");
  };
  return o;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// CPU seconds used so far by the whole process, and by the calling thread.
double process_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
double thread_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One CONNECT and TLS handshake to `host`; false when it failed.
bool handshake(ListenerFixture& f, const std::shared_ptr<asio::ssl::context>& client, const std::string& host) {
  AppClient app(f.port);
  app.send(connect_head(host + ":443"));
  if (app.read_head() != kEstablished) return false;
  AppTls tls(app, client, host, host);
  return !tls.handshake;
}

// Handshakes a second, each from a client of its own, four clients at a time, over 100 hosts: the
// first round signs a leaf for each host (cold), the rounds after it find them cached (warm).
// The apps' side runs in this process on the same cores and costs more than the listener (it
// verifies the chain), so the listener's own CPU per handshake is given beside the rates: the
// process's CPU less the client threads'.
void BM_ListenerHandshakes(benchmark::State& state) {
  ListenerFixture f;
  f.install_ca();
  f.start(echoing());
  std::vector<std::string> hosts;
  for (int i = 0; i < 100; ++i) hosts.push_back("h" + std::to_string(i) + ".claude.ai");
  double cold = 0, warm = 0;
  std::size_t failed = 0;
  constexpr int kClients = 4;
  // The apps' side keeps one TLS context, as a browser does; a context per handshake would
  // cost the client more than the whole server side.
  const auto client = client_context(f.kelp_ca_pem);
  std::atomic<std::size_t> failures{0};
  // Every client takes every kClients-th host, `rounds` times; the listener's CPU seconds for them.
  const auto run = [&](int rounds) {
    std::vector<std::thread> clients;
    std::vector<double> client_cpu(kClients);
    const double before = process_cpu();
    for (int c = 0; c < kClients; ++c)
      clients.emplace_back([&, c] {
        const double start = thread_cpu();
        for (int round = 0; round < rounds; ++round)
          for (std::size_t i = c; i < hosts.size(); i += kClients) failures += !handshake(f, client, hosts[i]);
        client_cpu[c] = thread_cpu() - start;
      });
    for (auto& t : clients) t.join();
    double listener = process_cpu() - before;
    for (double c : client_cpu) listener -= c;
    return listener;
  };
  double cold_cpu = 0, warm_cpu = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    cold_cpu = run(1);
    cold = hosts.size() / seconds_since(t);
    t = Clock::now();
    warm_cpu = run(5);
    warm = 5 * hosts.size() / seconds_since(t);
  }
  failed = failures.load();
  state.counters["cold_per_s"] = cold;
  state.counters["warm_per_s"] = warm;
  state.counters["cold_listener_cpu_us"] = cold_cpu * 1e6 / static_cast<double>(hosts.size());
  state.counters["warm_listener_cpu_us"] = warm_cpu * 1e6 / static_cast<double>(5 * hosts.size());
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_ListenerHandshakes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The CPUs this process may run on, split in two: the first half for the listener, the rest for
// the apps' processes (so `taskset -c 0-3` gives the listener 0,1 and the apps 2,3).
std::pair<cpu_set_t, std::string> split_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> ids;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) ids.push_back(c);
  cpu_set_t listener;
  CPU_ZERO(&listener);
  std::string apps;
  const std::size_t half = std::max<std::size_t>(1, ids.size() / 2);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i < half) {
      CPU_SET(ids[i], &listener);
    } else {
      if (!apps.empty()) apps += ',';
      apps += std::to_string(ids[i]);
    }
  }
  if (apps.empty()) apps = std::to_string(ids.front());  // one CPU: both sides share it
  return {listener, apps};
}

// One app process of the handshake benchmark, its input and output piped to us.
struct AppProcess {
  pid_t pid = -1;
  int to = -1;       // its input: one byte starts its clock
  FILE* from = nullptr;  // its output: "ready", then "<handshakes> <failures>"

  bool spawn(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to = in[1];
    from = ::fdopen(out[0], "r");
    return rc == 0 && from;
  }
  std::string line() {
    char buffer[128];
    return from && std::fgets(buffer, sizeof buffer, from) ? std::string(buffer) : std::string();
  }
  // Waits for the process; its CPU seconds.
  double reap() {
    if (to >= 0) ::close(to);
    if (from) std::fclose(from);
    rusage use{};
    int status = 0;
    if (pid > 0) ::wait4(pid, &status, 0, &use);
    return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
  }
};

// Handshakes a second with the apps' side in processes of their own (kelp_handshake_client, two
// per CPU of theirs) on other CPUs than the listener's, so that their cost, larger than the
// listener's, does not bound the figure: warm:0 names a new host on every handshake (a key made
// and signed each time), warm:1 cycles over 100 hosts whose leaves are cached. The listener's CPU
// per handshake is this process's CPU over the timed seconds; the apps' is from their rusage.
void BM_ListenerHandshakesApart(benchmark::State& state) {
  const bool warm = state.range(0) != 0;
  constexpr int kSeconds = 5;
  const auto [listener_cpus, app_cpus] = split_cpus();
  cpu_set_t before_mask;
  ::sched_getaffinity(0, sizeof before_mask, &before_mask);
  // The listener's threads take this thread's CPUs when the fixture makes them.
  ::sched_setaffinity(0, sizeof listener_cpus, &listener_cpus);
  std::optional<ListenerFixture> f;
  f.emplace();
  f->install_ca();
  f->start(echoing());
  const int apps = 2 * static_cast<int>(std::count(app_cpus.begin(), app_cpus.end(), ',') + 1);
  double rate = 0, listener_us = 0, app_us = 0, failed = 0;
  for (auto _ : state) {
    std::vector<AppProcess> clients(apps);
    bool ok = true;
    for (int i = 0; i < apps; ++i)
      ok = ok && clients[i].spawn({kelp_handshake_client_path(), std::to_string(f->port), warm ? "warm" : "cold",
                                   std::to_string(kSeconds), app_cpus, std::to_string(i)});
    for (auto& c : clients) ok = ok && c.line() == "ready\n";
    const double cpu_before = process_cpu();
    const auto t = Clock::now();
    for (auto& c : clients) ok = ok && ::write(c.to, "g", 1) == 1;
    long made = 0, failures = 0;
    for (auto& c : clients) {
      long m = 0, e = 0;
      ok = ok && std::sscanf(c.line().c_str(), "%ld %ld", &m, &e) == 2;
      made += m;
      failures += e;
    }
    const double elapsed = seconds_since(t);
    const double listener = process_cpu() - cpu_before;
    double app = 0;
    for (auto& c : clients) app += c.reap();
    if (!ok || made == 0) {
      state.SkipWithError("an app process failed");
      break;
    }
    rate = static_cast<double>(made) / elapsed;
    listener_us = listener * 1e6 / static_cast<double>(made);
    // The apps' rusage covers their warm-up pass too: a small share of five seconds.
    app_us = app * 1e6 / static_cast<double>(made);
    failed = static_cast<double>(failures);
  }
  f.reset();
  ::sched_setaffinity(0, sizeof before_mask, &before_mask);
  state.counters["per_s"] = rate;
  state.counters["listener_cpu_us"] = listener_us;
  state.counters["app_cpu_us"] = app_us;
  state.counters["app_processes"] = apps;
  state.counters["failed"] = failed;
}
BENCHMARK(BM_ListenerHandshakesApart)
    ->ArgName("warm")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A 64 KiB chat call through dispatch (redacted, sent, restored) against the same body passed
// through unchanged on the streaming road: the difference is what the chat route adds.
void BM_ListenerChatCall(benchmark::State& state) {
  SiteFixture f;
  auto core = f.start(f.site_settings());
  constexpr std::string_view kId = "0b5c7a1e-8f3d-4c2a-9e6b-1d2f3a4b5c6d";
  f.reply([&](const kelp_testing::SeenRequest& q) { return echo_chat(q, kId); });
  std::string text = "Mail alice@example.com ";
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  while (chat_frames(kId, text).size() < size) text += "lorem ipsum dolor sit amet ";
  const std::string body = chat_frames(kId, text);
  std::vector<double> chat, plain_road;
  for (auto _ : state) {
    auto t = Clock::now();
    auto r = kelp_net::run(dispatch(core, "claude.ai", request_of("POST", "/api/o/PerformAction", {}, body)));
    body_of(r);
    chat.push_back(seconds_since(t) * 1000);
    t = Clock::now();
    auto p = kelp_net::run(dispatch(core, "claude.ai", request_of("POST", "/api/o/other", {}, body)));
    body_of(p);
    plain_road.push_back(seconds_since(t) * 1000);
  }
  state.counters["chat_p95_ms"] = percentile(chat, 0.95);
  state.counters["passed_p95_ms"] = percentile(plain_road, 0.95);
  state.counters["added_p95_ms"] = percentile(chat, 0.95) - percentile(plain_road, 0.95);
}
BENCHMARK(BM_ListenerChatCall)->Arg(64 << 10)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1 GiB from the app through a tunnel to a loopback sink.
void BM_ListenerTunnel(benchmark::State& state) {
  ListenerFixture f;
  f.start(echoing());
  constexpr std::size_t kTotal = std::size_t{1} << 30;
  asio::io_context io;
  tcp::acceptor sink_acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto sink_port = sink_acceptor.local_endpoint().port();
  double rate = 0;
  for (auto _ : state) {
    std::size_t received = 0;
    std::thread sink([&] {
      tcp::socket s(io);
      sink_acceptor.accept(s);
      std::vector<char> piece(1 << 16);
      boost::system::error_code ec;
      while (!ec) received += s.read_some(asio::buffer(piece), ec);
    });
    AppClient app(f.port);
    app.send(connect_head("127.0.0.1:" + std::to_string(sink_port)));
    app.read_head();
    const std::string block(1 << 20, 'x');
    const auto t = Clock::now();
    for (std::size_t sent = 0; sent < kTotal; sent += block.size()) app.send(block);
    app.finish_sending();
    sink.join();
    rate = static_cast<double>(received) / seconds_since(t) / 1e6;
  }
  state.counters["MB_per_s"] = rate;
}
BENCHMARK(BM_ListenerTunnel)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// 10,000 app connections that opened and sent nothing yet, held by a child process (the two
// ends would not fit one process's descriptors): the listener's memory for each.
void BM_ListenerIdleConnections(benchmark::State& state) {
  ListenerFixture f;
  ListenOptions options = echoing();
  options.head_timeout = std::chrono::minutes(5);
  f.start(options);
  constexpr int kConnections = 10'000;
  double per_connection = 0;
  for (auto _ : state) {
    const long before = rss_kib();
    int ready[2], done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0) state.SkipWithError("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
      static int fds[kConnections];
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(f.port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      for (int& fd : fds) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(1);
      }
      char c = 1;
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      if (::read(done[0], &c, 1) < 0) ::_exit(1);
      ::_exit(0);
    }
    char c = 0;
    if (::read(ready[0], &c, 1) != 1) state.SkipWithError("child could not connect");
    // Give the accept loop time to take every connection in.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    per_connection = static_cast<double>(rss_kib() - before) * 1024.0 / kConnections;
    if (::write(done[1], &c, 1) != 1) state.SkipWithError("pipe");
    ::waitpid(child, nullptr, 0);
  }
  state.counters["bytes_per_idle_connection"] = per_connection;
}
BENCHMARK(BM_ListenerIdleConnections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelp_proxy::listen
