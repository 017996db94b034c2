// The desktop app's side of an IPC call without the web view: dispatching get_status (answered
// on the calling thread, its view written as JSON) and a task command's hop through the runtime
// (test_rules refused for its missing argument), with the 95th percentile of get_status; the tray's
// recomputation from the state; and the link check on a 2 KiB link.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app/app_test_fixture.h"
#include "app/commands.h"
#include "app/tray.h"

namespace {

using kelp_app::test_support::AppFixture;

void BM_DispatchGetStatus(benchmark::State& state) {
  AppFixture f;
  const boost::json::value args = boost::json::object();
  std::vector<double> us;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    std::size_t bytes = 0;
    kelp_app::commands::dispatch(f.app, "get_status", args, [&](kelp_app::commands::Reply r) { bytes = r.json.size(); });
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
    benchmark::DoNotOptimize(bytes);
  }
  std::sort(us.begin(), us.end());
  state.counters["p95_us"] = us[us.size() * 95 / 100];
}
BENCHMARK(BM_DispatchGetStatus);

// A task command: the reply arrives from a runtime worker.
void BM_DispatchTaskHop(benchmark::State& state) {
  AppFixture f;
  const boost::json::value args = boost::json::object();
  std::mutex mu;
  std::condition_variable cv;
  for (auto _ : state) {
    bool done = false;
    kelp_app::commands::dispatch(f.app, "test_rules", args, [&](kelp_app::commands::Reply) {
      std::lock_guard lock(mu);
      done = true;
      cv.notify_one();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
}
BENCHMARK(BM_DispatchTaskHop);

void BM_TrayView(benchmark::State& state) {
  AppFixture f;
  auto s = f.app.state();
  for (auto _ : state) benchmark::DoNotOptimize(kelp_app::tray::view(*s));
}
BENCHMARK(BM_TrayView);

void BM_IsWebLink(benchmark::State& state) {
  const std::string url = "https://example.com/" + std::string(2028, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(kelp_app::commands::is_web_link(url));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(url.size()));
}
BENCHMARK(BM_IsWebLink);

}  // namespace
