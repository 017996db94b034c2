// What one request costs on the request road: a chat request body (bench/chat_body.h) of 64 KiB,
// 1 MiB, 8 MiB or 32 MiB parsed, redacted with the default rules under the Chat Completions key policy
// and written back over itself, bytes to bytes; and a short prompt on a running engine and on
// the first call of a new one.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <array>
#include <boost/json.hpp>
#include <map>

#include "adapters/openai_chat.h"
#include "bench/chat_body.h"
#include "bench/memory.h"
#include "engine/allowlist.h"
#include "engine/engine.h"
#include "testing/temp_dir.h"
#include "text/json.h"
#include "vault/open.h"

namespace {

namespace bj = boost::json;
using kelp_engine::Engine;
using kelp_engine::ScopeId;

constexpr std::array<std::size_t, 4> kSizes = {64 << 10, 1 << 20, 8 << 20, 32 << 20};
constexpr std::array<const char*, 4> kSizeNames = {"64KiB", "1MiB", "8MiB", "32MiB"};

const kelp_bench::ChatBody& body(std::size_t which) {
  static std::map<std::size_t, kelp_bench::ChatBody> bodies;
  auto it = bodies.find(which);
  if (it == bodies.end()) it = bodies.emplace(which, kelp_bench::chat_body(kSizes[which], 23)).first;
  return it->second;
}

// The minor page faults of the calling thread so far.
double minor_faults() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_minflt);
}

// The default rules, compiled once for every engine here.
std::shared_ptr<const kelp_engine::CompiledRules> default_rules() {
  static const auto rules = [] {
    kelp_engine::RulesFile doc;
    doc.allowlist = kelp_engine::default_allowlist();
    return Engine::builder().rules(doc).build().value()->rules();
  }();
  return rules;
}

std::shared_ptr<Engine> engine_on(std::shared_ptr<kelp_engine::Vault> vault) {
  return Engine::builder().compiled_rules(default_rules()).vault(std::move(vault)).build().value();
}

// The encrypted vault as a user runs it: a key file beside the vault in the data folder.
struct OnDisk {
  kelp_testing::TempDir dir;
  std::shared_ptr<kelp_vault::ManagedVault> vault;
  OnDisk() {
    kelp_vault::VaultOptions options;
    options.key_storage = kelp_vault::VaultOptions::KeyStorage::file;
    vault = kelp_vault::open_vault(options, dir / "data").value();
  }
};

// One request: parse, redact, write over the body as it came. False when anything failed.
bool redact_document(const Engine& engine, const ScopeId& scope, const std::string& raw, std::string& out,
                     std::size_t* redacted = nullptr) {
  auto doc = kelp_text::json::parse(raw);
  if (!doc) return false;
  auto report = engine.redact_json(scope, *doc, kelp_adapters::openai_chat::chat_policy(true));
  if (!report) return false;
  out.clear();
  kelp_text::json::write_over(raw, *doc, out);
  if (redacted) *redacted = report->redacted;
  return true;
}

// The same in one pass over the body's bytes.
bool redact_bytes(const Engine& engine, const ScopeId& scope, const std::string& raw, std::string& out,
                  std::size_t* redacted = nullptr) {
  auto r = engine.redact_body(scope, raw, kelp_adapters::openai_chat::chat_policy(true));
  if (!r) return false;
  out = std::move(r->text);
  if (redacted) *redacted = r->report.redacted;
  return true;
}

using Road = bool (*)(const Engine&, const ScopeId&, const std::string&, std::string&, std::size_t*);

enum class Vault { memory, sqlite };
enum class Values {
  fresh,   // every request in a new scope (a new conversation): every value new to the vault
  known,   // the same scope again: the vault knows every value, detection runs again
  resent,  // the same body again: detection answered from the scan cache too
};
constexpr std::array<const char*, 3> kValuesNames = {"new", "known", "resent"};

// state.range(0): body size (0, 1, 2); range(1): the vault; range(2): Values.
void chat_request(benchmark::State& state, Road redact_body) {
  const auto& b = body(static_cast<std::size_t>(state.range(0)));
  const auto vault_kind = static_cast<Vault>(state.range(1));
  const auto values = static_cast<Values>(state.range(2));
  std::unique_ptr<OnDisk> disk;
  std::shared_ptr<kelp_engine::Vault> vault;
  if (vault_kind == Vault::sqlite) {
    disk = std::make_unique<OnDisk>();
    vault = disk->vault;
  } else {
    vault = std::make_shared<kelp_engine::MemoryVault>();
  }
  auto engine = engine_on(vault);
  std::string out;
  std::size_t redacted = 0;
  long conversation = 0;
  const ScopeId known = ScopeId::profile("known");
  if (values != Values::fresh && !redact_body(*engine, known, b.json, out, nullptr)) {
    state.SkipWithError("redaction failed");
  }
  const double faults_before = minor_faults();
  for (auto _ : state) {
    state.PauseTiming();
    const ScopeId scope = values == Values::fresh ? ScopeId::profile("c" + std::to_string(conversation++)) : known;
    if (values != Values::resent) engine->set_rules(engine->rules());  // empties the scan cache
    state.ResumeTiming();
    if (!redact_body(*engine, scope, b.json, out, &redacted)) {
      state.SkipWithError("redaction failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.json.size()));
  // Pages touched for the first time: a buffer the allocator maps afresh for every request costs
  // a fault per page, several microseconds each on a virtual machine.
  state.counters["faults_per_mib"] = (minor_faults() - faults_before) / static_cast<double>(state.iterations()) /
                                     (static_cast<double>(b.json.size()) / (1 << 20));
  state.counters["redacted"] = static_cast<double>(redacted);
  state.counters["distinct"] = static_cast<double>(b.distinct);
  state.counters["written"] = static_cast<double>(b.written);
  state.SetLabel(std::string(kSizeNames[state.range(0)]) + (vault_kind == Vault::sqlite ? "/sqlite/" : "/memory/") +
                 kValuesNames[state.range(2)]);
}
void BM_ChatRequest(benchmark::State& state) { chat_request(state, redact_document); }
void BM_ChatRequestPass(benchmark::State& state) { chat_request(state, redact_bytes); }
BENCHMARK(BM_ChatRequestPass)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}, {0, 1, 2}})
    ->ArgNames({"size", "vault", "values"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatRequest)
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {0, 1, 2}})
    ->ArgNames({"size", "vault", "values"})
    ->Unit(benchmark::kMillisecond);

using kelp_bench::memory_mib;
using kelp_bench::trimmed_base;

// The peak resident memory one 8 MiB request adds (parsed document, redacted strings, the
// written body, the scan cache's entries), beside the body itself, memory vault, values new.
void peak_memory(benchmark::State& state, Road redact_body) {
  const auto& b = body(2);
  auto engine = engine_on(std::make_shared<kelp_engine::MemoryVault>());
  std::string out;
  // What a running process has made once (the detectors' tables, the phone library's metadata)
  // is made before the measure, on a small body.
  if (!redact_body(*engine, ScopeId::profile("warm"), body(0).json, out, nullptr)) {
    state.SkipWithError("redaction failed");
  }
  long conversation = 0;
  for (auto _ : state) {
    const ScopeId scope = ScopeId::profile("p" + std::to_string(conversation++));
    engine->set_rules(engine->rules());
    std::string().swap(out);
    const double base = trimmed_base();
    if (!redact_body(*engine, scope, b.json, out, nullptr)) state.SkipWithError("redaction failed");
    const double peak = memory_mib("VmHWM:") - base;
    state.counters["added_peak_mib"] = peak;
    state.counters["peak_per_body"] = peak / (static_cast<double>(b.json.size()) / (1 << 20));
  }
}
void BM_ChatRequestPeakMemory8MiB(benchmark::State& state) { peak_memory(state, redact_document); }
void BM_ChatRequestPassPeakMemory8MiB(benchmark::State& state) { peak_memory(state, redact_bytes); }
BENCHMARK(BM_ChatRequestPeakMemory8MiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatRequestPassPeakMemory8MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

// A 317-character prompt holding an e-mail address, a phone number and a card.
constexpr std::string_view kPrompt =
    "Hi, I need help drafting a reply to a customer. Her address is maria.lopez@example.com and she called "
    "from +44 20 7946 0958 about a refund on the card 4111 1111 1111 1111. Please write a short, polite "
    "answer saying the refund was approved on Monday and will reach her account within five working days. "
    "Thanks so much!";
static_assert(kPrompt.size() == 317);

void BM_Prompt(benchmark::State& state) {
  auto engine = engine_on(std::make_shared<kelp_engine::MemoryVault>());
  const ScopeId scope = ScopeId::profile("prompt");
  (void)engine->redact_text(scope, kPrompt);
  for (auto _ : state) {
    auto r = engine->redact_text(scope, kPrompt);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel("running engine");
}
BENCHMARK(BM_Prompt)->Unit(benchmark::kMicrosecond);

// The first call of an engine just built (rules compiled before, as a process has them at start).
void BM_PromptFirstCall(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = engine_on(std::make_shared<kelp_engine::MemoryVault>());
    state.ResumeTiming();
    auto r = engine->redact_text(ScopeId::profile("prompt"), kPrompt);
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    engine.reset();
    state.ResumeTiming();
  }
  state.SetLabel("new engine");
}
BENCHMARK(BM_PromptFirstCall)->Unit(benchmark::kMicrosecond);

}  // namespace
