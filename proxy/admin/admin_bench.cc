// The administration service's operations as the window calls them: the rules test on a 2 KiB
// text (default rules, and 10,000 dictionary terms), a settings patch's whole round trip (save,
// load, apply), the status with a 100,000-entry vault, and the activity listing and CSV export of
// 10,000 rows. The rules test and the patch also report their 95th percentile.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "config/patch.h"
#include "config/rules_store.h"
#include "proxy/admin/admin_service.h"
#include "testing/temp_dir.h"

namespace {

using kelp_proxy::admin::AdminService;
namespace bj = boost::json;

struct NoDesktop final : kelp_proxy::admin::DesktopControl {
  kelp::expected<void, kelp_intercept::Error> setup() override { return {}; }
  kelp_intercept::CaStatus status() override { return {}; }
  kelp::expected<void, kelp_intercept::Error> uninstall() override { return {}; }
  kelp::expected<bool, kelp_intercept::Error> covers_chatgpt() override { return true; }
  kelp::expected<void, kelp_intercept::Error> open(std::string_view, std::optional<std::uint16_t>) override { return {}; }
  void begin_capture(std::string_view) override {}
  void end_capture() override {}
  std::optional<std::filesystem::path> capture_dir() override { return std::nullopt; }
};

// A core on a temporary directory with its files, its vault on disk (key in a file) and `terms`
// dictionary entries.
struct Admin {
  kelp_testing::TempDir dir;
  kelp_config::Paths paths{dir / "config", dir / "data", dir / "policy.yaml"};
  std::shared_ptr<AdminService> admin;

  explicit Admin(std::size_t terms) {
    std::filesystem::create_directories(paths.config_dir);
    kelp_config::Settings s;
    s.vault.key_storage = kelp_config::KeyStorage::file;
    (void)kelp_config::save_settings(paths, s);
    kelp_engine::RulesFile rules = kelp_config::default_rules();
    for (std::size_t i = 0; i < terms; ++i) rules.dictionary.push_back({"Project Term " + std::to_string(i), "PROJECT", false});
    (void)kelp_config::save_rules(paths, rules);
    auto core = kelp_proxy::Core::start(paths, kelp_config::load(paths).value());
    kelp_proxy::admin::AdminOptions o;
    o.desktop = std::make_shared<NoDesktop>();
    admin = std::make_shared<AdminService>(core.value(), o);
  }
};

// 2 KiB of prose with a few values of each kind.
std::string sample_2k() {
  std::string line = "Please send the report to ann.lee@example.com or call +1 415 555 0142; "
                     "the card 4111 1111 1111 1111 and Project Term 42 stay between us. ";
  std::string out;
  while (out.size() < 2048) out += line;
  out.resize(2048);
  return out;
}

void report_p95(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p95_ms"] = ms[static_cast<std::size_t>(0.95 * static_cast<double>(ms.size() - 1))];
}

void BM_AdminTestRules(benchmark::State& state) {
  Admin a(static_cast<std::size_t>(state.range(0)));
  const kelp_proxy::admin::TestRequest request{sample_2k(), std::nullopt};
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    auto r = a.admin->test_rules(request);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  report_p95(state, ms);
}
BENCHMARK(BM_AdminTestRules)->Arg(0)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Alternating values, so that every patch changes the settings and the core applies them.
void BM_AdminPatchConfig(benchmark::State& state) {
  Admin a(static_cast<std::size_t>(state.range(0)));
  std::vector<double> ms;
  int i = 0;
  for (auto _ : state) {
    const bj::value patch = bj::object{{"documents", bj::object{{"max_pages", 100 + (i++ % 2)}}}};
    const auto t = std::chrono::steady_clock::now();
    auto r = a.admin->patch_config(patch);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  report_p95(state, ms);
}
BENCHMARK(BM_AdminPatchConfig)->Arg(0)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100,000 vault entries and 10,000 activity rows.
void fill(Admin& x) {
  const auto scope = kelp_engine::ScopeId::profile("default");
  const auto kind = kelp_engine::EntityKind::make("EMAIL").value();
  std::vector<std::string> values;
  std::vector<kelp_engine::KindValue> batch;
  for (int start = 0; start < 100'000; start += 10'000) {
    values.clear();
    for (int i = start; i < start + 10'000; ++i) values.push_back("user" + std::to_string(i) + "@example.com");
    batch.clear();
    for (const std::string& v : values) batch.push_back({kind, v});
    (void)x.admin->core->vault->get_or_create_all(scope, batch);
  }
  for (std::int64_t i = 0; i < 10'000; ++i) {
    auto r = kelp_proxy::ActivityRecord::make("anthropic", "anthropic_messages", "redact", i);
    r.redacted = {{"EMAIL", 2}};
    x.admin->core->activity.record(r);
  }
  (void)x.admin->core->activity.flushed();
}

Admin& with_vault() {
  static Admin a(0);
  static const bool filled = (fill(a), true);
  (void)filled;
  return a;
}

void BM_AdminStatus(benchmark::State& state) {
  Admin& a = with_vault();
  for (auto _ : state) {
    auto s = a.admin->status();
    benchmark::DoNotOptimize(s);
  }
  state.counters["entries"] = static_cast<double>(a.admin->status().vault.entries);
}
BENCHMARK(BM_AdminStatus)->Unit(benchmark::kMicrosecond);

// The first status after a change: the view is built again (the vault's figures are a running
// count, not a count of the table).
void BM_AdminStatusAfterChange(benchmark::State& state) {
  Admin& a = with_vault();
  for (auto _ : state) {
    a.admin->core->stats.update([](kelp_proxy::StatusSnapshot&) {});
    auto s = a.admin->status();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_AdminStatusAfterChange)->Unit(benchmark::kMicrosecond);

void BM_AdminActivity(benchmark::State& state) {
  Admin& a = with_vault();
  kelp_proxy::ActivityFilter f;
  f.limit = 10'000;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      auto rows = a.admin->activity(f);
      benchmark::DoNotOptimize(rows);
    } else {
      auto csv = a.admin->activity_csv(f);
      benchmark::DoNotOptimize(csv);
    }
  }
}
BENCHMARK(BM_AdminActivity)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
