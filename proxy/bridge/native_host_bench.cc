// The native host's round trip for one message: the port (kept from the configuration files
// while they do not change), the token file, a fresh loopback connection, the owner check and the
// answer, with an empty dictionary and with 10,000 terms in rules.yaml.
#include <benchmark/benchmark.h>

#include <boost/json/value.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "proxy/bridge/native_host.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"
#include "text/base64.h"

namespace {

using namespace kelp_proxy::native_host;

// Configuration files for the gateway port `port` and `terms` dictionary terms.
Target configured(const kelp_testing::TempDir& dir, std::uint16_t port, std::int64_t terms) {
  std::filesystem::create_directories(dir / "config");
  kelp_testing::write_file(dir / "config" / "config.yaml", "proxy:\n  port: " + std::to_string(port) + "\n");
  std::string rules = "version: 1\n";
  if (terms > 0) rules += "dictionary:\n";
  for (std::int64_t i = 0; i < terms; ++i) rules += "  - term: Project Term " + std::to_string(i) + "\n    type: PROJECT\n";
  kelp_testing::write_file(dir / "config" / "rules.yaml", rules);
  // Files changed within the last two seconds are loaded afresh each time; these are settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  return Target::from_paths({dir / "config", dir / "data", dir / "policy.yaml"});
}

void BM_NativeHostRoundTrip(benchmark::State& state) {
  kelp_testing::TempDir dir;
  kelp_testing::TestServer server([](const kelp_testing::SeenRequest&) {
    return kelp_testing::Reply::full(200, R"({"running":true})");
  });
  const Target target = configured(dir, server.port(), state.range(0));
  if (!handle(target, R"({"op":"status"})").as_object().at("ok").as_bool()) {
    state.SkipWithError("the host did not reach the server");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(handle(target, R"({"id":1,"op":"status"})"));
}
BENCHMARK(BM_NativeHostRoundTrip)->Arg(0)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A reply piece of 1 KiB relayed to "response" and its answer back, as the extension sends every
// piece of a reply; p50 and p95 of one message, in ms.
void BM_NativeHostResponseRoundTrip(benchmark::State& state) {
  kelp_testing::TempDir dir;
  const std::string chunk = kelp_text::base64::encode(std::string(1024, 'r'));
  const std::string answer = R"({"chunk":")" + chunk + R"("})";
  kelp_testing::TestServer server(
      [&](const kelp_testing::SeenRequest&) { return kelp_testing::Reply::full(200, answer); });
  const Target target = configured(dir, server.port(), state.range(0));
  const std::string message = R"({"id":7,"op":"response","payload":{"ticket":")" + std::string(32, 'a') +
                              R"(","chunk":")" + chunk + R"("}})";
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const boost::json::value reply = handle(target, message);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!reply.as_object().at("ok").as_bool()) {
      state.SkipWithError("the host did not reach the server");
      break;
    }
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  }
}
BENCHMARK(BM_NativeHostResponseRoundTrip)->Arg(0)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The port on a host's first message (and after any change of the files): the configuration
// loaded whole, rules compiled, as the app loads it. Later messages answer it from what was read.
void BM_NativeHostPortFirstRead(benchmark::State& state) {
  kelp_testing::TempDir dir;
  const Target configured_target = configured(dir, 9100, state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(Target::from_paths(configured_target.paths).port());
}
BENCHMARK(BM_NativeHostPortFirstRead)->Arg(0)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
