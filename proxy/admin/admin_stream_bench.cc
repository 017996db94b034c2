// The status event stream under a storm of changes, through the real admin listener on loopback:
// 100 clients hold "/api/status/stream" open and read every event while the status changes
// 1,000 times a second for 10 seconds. Counters: the changes made per second, the process's
// resident memory growth over the storm (a backlog would show here), and how long after the last
// change the clients held the final state (median and slowest client).
//
//   build/release/bench/kelp_bench --benchmark_filter=BM_AdminStreamUnderChanges
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/memory.h"
#include "config/patch.h"
#include "platform/ip_address.h"
#include "proxy/admin/admin_router.h"
#include "proxy/admin/admin_service.h"
#include "proxy/http/http_server.h"
#include "testing/temp_dir.h"

namespace {

namespace net = boost::asio;
using Steady = std::chrono::steady_clock;
using kelp_proxy::admin::AdminService;

constexpr std::string_view kMarker = "\"unknown_events\":";

// One stream client: the newest change count it read, and when it first read each new one.
struct Client {
  net::ip::tcp::socket socket;
  std::mutex mu;
  std::uint64_t seen = 0;
  Steady::time_point seen_at{};
  std::uint64_t events = 0;

  explicit Client(net::io_context& io) : socket(io) {}

  // Every complete event in `buffer`: its change count (the status's `unknown_events`).
  void take_events(std::string& buffer) {
    std::size_t end;
    while ((end = buffer.find("\n\n")) != std::string::npos) {
      const std::size_t at = buffer.find(kMarker);
      if (at != std::string::npos && at < end) {
        const std::uint64_t n = std::stoull(buffer.substr(at + kMarker.size(), 20));
        std::lock_guard lock(mu);
        ++events;
        if (n > seen || events == 1) {
          seen = n;
          seen_at = Steady::now();
        }
      }
      buffer.erase(0, end + 2);
    }
  }
};

net::awaitable<void> read_stream(Client& c, std::string request) {
  co_await net::async_write(c.socket, net::buffer(request), net::use_awaitable);
  std::string buffer;
  char chunk[16384];
  for (;;) {
    auto [ec, n] = co_await c.socket.async_read_some(net::buffer(chunk), net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    buffer.append(chunk, n);
    c.take_events(buffer);
  }
}

void BM_AdminStreamUnderChanges(benchmark::State& state) {
  constexpr int kClients = 100;
  constexpr int kPerSecond = 1000;
  constexpr auto kStorm = std::chrono::seconds(10);

  kelp_testing::TempDir dir;
  kelp_config::Paths paths{dir / "config", dir / "data", dir / "policy.yaml"};
  std::filesystem::create_directories(paths.config_dir);
  kelp_config::Settings s;
  s.vault.key_storage = kelp_config::KeyStorage::file;
  (void)kelp_config::save_settings(paths, s);
  auto core = kelp_proxy::Core::start(paths, kelp_config::load(paths).value()).value();
  auto admin = std::make_shared<AdminService>(core);

  // The server: the admin handler on a loopback listener, served by two threads.
  net::io_context server_io;
  auto listener = kelp_proxy::Listener::bind(server_io.get_executor(), kelp_platform::IpAddress::v4(127, 0, 0, 1), 0);
  if (!listener) {
    state.SkipWithError(listener.error().c_str());
    return;
  }
  const std::uint16_t port = listener->local_port().value();
  const std::string token = "bench-token-0123456789abcdef0123";
  net::co_spawn(server_io, listener->serve(kelp_proxy::admin::router(admin, token, port)), net::detached);
  std::vector<std::thread> server_threads;
  for (int i = 0; i < 2; ++i) server_threads.emplace_back([&] { server_io.run(); });

  // The clients, on a thread of their own.
  net::io_context client_io;
  std::vector<std::unique_ptr<Client>> clients;
  const std::string request = "GET /api/status/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  const net::ip::tcp::endpoint to(net::ip::address_v4::loopback(), port);
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(client_io));
    clients.back()->socket.connect(to);
    net::co_spawn(client_io, read_stream(*clients.back(), request), net::detached);
  }
  std::thread client_thread([&] { client_io.run(); });

  const auto all_have = [&](std::uint64_t n, std::chrono::milliseconds within) {
    const auto until = Steady::now() + within;
    for (;;) {
      bool all = true;
      for (auto& c : clients) {
        std::lock_guard lock(c->mu);
        all = all && c->events > 0 && c->seen >= n;
      }
      if (all || Steady::now() > until) return all;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };

  for (auto _ : state) {
    if (!all_have(0, std::chrono::seconds(10))) {
      state.SkipWithError("not every client got its first event");
      break;
    }
    const double before = kelp_bench::trimmed_base();
    std::uint64_t changes = 0;
    const auto start = Steady::now();
    auto next = start;
    while (Steady::now() - start < kStorm) {
      ++changes;
      core->stats.update([n = changes](kelp_proxy::StatusSnapshot& snapshot) { snapshot.unknown_events = n; });
      next += std::chrono::microseconds(1'000'000 / kPerSecond);
      std::this_thread::sleep_until(next);
    }
    const auto last_change = Steady::now();
    const double rate = static_cast<double>(changes) / std::chrono::duration<double>(last_change - start).count();
    const double peak = kelp_bench::memory_mib("VmHWM:");
    const double after_storm = kelp_bench::memory_mib("VmRSS:");
    if (!all_have(changes, std::chrono::seconds(5))) state.SkipWithError("a client never got the final state");

    std::vector<double> late_ms;
    std::uint64_t events = 0;
    for (auto& c : clients) {
      std::lock_guard lock(c->mu);
      events += c->events;
      late_ms.push_back(std::chrono::duration<double, std::milli>(c->seen_at - last_change).count());
    }
    std::sort(late_ms.begin(), late_ms.end());
    state.counters["changes_per_s"] = rate;
    state.counters["events_per_client"] = static_cast<double>(events) / kClients;
    state.counters["rss_growth_mib"] = after_storm - before;
    state.counters["peak_growth_mib"] = peak - before;
    state.counters["final_state_median_ms"] = late_ms[late_ms.size() / 2];
    state.counters["final_state_max_ms"] = late_ms.back();
  }

  for (auto& c : clients) {
    boost::system::error_code ec;
    c->socket.shutdown(net::ip::tcp::socket::shutdown_both, ec);
  }
  client_io.stop();
  client_thread.join();
  listener->close();
  server_io.stop();
  for (std::thread& t : server_threads) t.join();
}
BENCHMARK(BM_AdminStreamUnderChanges)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
