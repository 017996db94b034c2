// The activity log off the request path: records per second through the writer thread into
// activity.db (the caller only queues; the figure is how fast the queue drains to disk), and a
// listing and a CSV export of the 10,000 rows one call may return.
#include <benchmark/benchmark.h>

#include "proxy/core/activity_log.h"
#include "testing/temp_dir.h"

namespace {

using kelp_proxy::ActivityFilter;
using kelp_proxy::ActivityLog;
using kelp_proxy::ActivityRecord;

ActivityRecord sample(std::int64_t ms) {
  ActivityRecord r = ActivityRecord::make("anthropic", "anthropic_messages", "redact", ms);
  r.model = "claude-sonnet";
  r.redacted = {{"EMAIL", 2}, {"PHONE", 1}};
  r.restored = 3;
  r.added_ms = 1.25;
  r.upstream_status = 200;
  return r;
}

// Records handed in by one thread until all of them are in the file.
void BM_ActivityWriter(benchmark::State& state) {
  kelp_testing::TempDir dir;
  ActivityLog log = ActivityLog::open(dir / "activity.db").value();
  const auto batch = state.range(0);
  std::int64_t t = 0;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < batch; ++i) log.record(sample(t++));
    (void)log.flushed();  // what the writer has not taken yet is written here
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ActivityWriter)->Arg(1)->Arg(100)->Arg(10'000)->Unit(benchmark::kMicrosecond)->UseRealTime();

struct Filled {
  kelp_testing::TempDir dir;
  ActivityLog log = ActivityLog::open(dir / "activity.db").value();
  Filled() {
    for (std::int64_t i = 0; i < 12'000; ++i) log.record(sample(i));
    (void)log.flushed();
  }
};

Filled& filled() {
  static Filled f;
  return f;
}

ActivityFilter ten_thousand() {
  ActivityFilter f;
  f.limit = 10'000;
  return f;
}

void BM_ActivityList10k(benchmark::State& state) {
  ActivityLog& log = filled().log;
  for (auto _ : state) benchmark::DoNotOptimize(log.list(ten_thousand()).value().size());
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_ActivityList10k)->Unit(benchmark::kMillisecond);

void BM_ActivityCsv10k(benchmark::State& state) {
  ActivityLog& log = filled().log;
  for (auto _ : state) benchmark::DoNotOptimize(log.csv(ten_thousand()).value().size());
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_ActivityCsv10k)->Unit(benchmark::kMillisecond);

}  // namespace
