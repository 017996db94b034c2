// Speed of the chat request decision next to the engine's own JSON redaction of the same ChatGPT
// send, of page text restoration, and of a document's redaction once read.
#include <benchmark/benchmark.h>

#include <boost/json/value.hpp>

#include "adapters/bench_support.h"
#include "adapters/chatgpt_web.h"
#include "engine/engine.h"
#include "text/base64.h"
#include "text/json.h"
#include "web/decide.h"
#include "web/documents.h"
#include "web/page_data.h"
#include "web/test_host.h"

#include <unistd.h>

#include <filesystem>
#include <vector>

namespace {

using namespace kelp_web;

// ChatGPT sends in a known conversation whose user text is `bytes` long, each with a few values
// and each different from the others from its first bytes on, taken in turn: no layer below can
// answer one from having seen it before.
std::vector<std::string> send_bodies_of(std::size_t bytes) {
  std::string text;
  for (const std::string& p : kelp_adapters::bench_support::pieces()) text += p + " ";
  for (std::size_t at = 0; at + 200 < text.size(); at += 1500) text.insert(at, " mail alice@example.com or call 415-555-0199 ");
  while (text.size() < bytes) text += text;
  text.resize(bytes);
  const std::size_t count = std::max<std::size_t>(16, (std::size_t{16} << 20) / bytes);
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string varied = "note " + std::to_string(1'000'000 + i) + ": " + text.substr(14);
    out.push_back(R"({"action":"next","conversation_id":"bench-conv","messages":[{"author":{"role":"user"},"content":{"content_type":"text","parts":[)" +
                  kelp_adapters::bench_support::quoted(varied) + "]}}]}");
  }
  return out;
}

// A host over the memory vault (0) or the encrypted vault in a fresh folder (1), its engine
// keeping no scan results: a message is new text, so the measure is its first scan.
struct BenchVault {
  explicit BenchVault(std::int64_t kind) {
    std::shared_ptr<kelp_vault::ManagedVault> vault = kelp_vault::RamVault::make();
    if (kind != 0) {
      dir = std::filesystem::temp_directory_path() / ("kelp-decide-bench-" + std::to_string(::getpid()));
      std::filesystem::remove_all(dir);
      kelp_vault::VaultOptions o;
      o.key_storage = kelp_vault::VaultOptions::KeyStorage::file;
      vault = kelp_vault::open_vault(o, dir).value();
    }
    host = std::make_unique<testing::TestHost>(std::move(vault), "[{TYPE}_{N}]", std::nullopt, 0);
  }
  ~BenchVault() {
    host.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::unique_ptr<testing::TestHost> host;
};

void BM_DecideChatgptSend(benchmark::State& state) {
  BenchVault vault(state.range(1));
  auto& host = vault.host;
  documents::Drafts drafts;
  const std::vector<std::string> bodies = send_bodies_of(static_cast<std::size_t>(state.range(0)));
  std::vector<decide::WebRequest> requests;
  for (const std::string& body : bodies) {
    requests.push_back({"chatgpt.com", "POST", "/backend-api/conversation"});
    requests.back().body = kelp_text::base64::encode(body);
  }
  std::size_t n = 0, i = 0;
  for (auto _ : state) {
    auto [d, s] = decide::decide(*host, requests[i++ % requests.size()], drafts);
    n += d.redacted;
  }
  benchmark::DoNotOptimize(n);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bodies[0].size()));
}
BENCHMARK(BM_DecideChatgptSend)
    ->ArgsProduct({{1 << 10, 64 << 10, 1 << 20}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// The engine's part of the same work: parse, redact in the conversation's scope, write.
void BM_RedactJsonChatgptSend(benchmark::State& state) {
  BenchVault vault(state.range(1));
  auto& host = vault.host;
  const std::vector<std::string> bodies = send_bodies_of(static_cast<std::size_t>(state.range(0)));
  const kelp_engine::ScopeId scope = host->scopes().conversation_scope("chatgpt:bench-conv");
  std::size_t n = 0, i = 0;
  for (auto _ : state) {
    auto v = kelp_text::json::parse(bodies[i++ % bodies.size()]);
    auto r = host->engine()->redact_json(scope, *v, kelp_adapters::chatgpt_web::request_policy());
    n += r->redacted + kelp_text::json::write(*v).size();
  }
  benchmark::DoNotOptimize(n);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bodies[0].size()));
}
BENCHMARK(BM_RedactJsonChatgptSend)
    ->ArgsProduct({{1 << 10, 64 << 10, 1 << 20}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// 1 MiB of page text holding 1,000 placeholders with values.
void BM_PageDataRestore1MiB(benchmark::State& state) {
  auto host = testing::TestHost::in_memory();
  const kelp_engine::ScopeId scope = host->scopes().conversation_scope("bench-page");
  auto kind = kelp_engine::EntityKind::make("EMAIL").value();
  std::string text;
  const std::size_t gap = (std::size_t{1} << 20) / 1000;
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t k =
        host->vault->get_or_create(scope, kind, "user" + std::to_string(i) + "@example.com").value();
    text += std::string(gap - 12, 'x') + " [EMAIL_" + std::to_string(k) + "]";
  }
  std::size_t n = 0;
  for (auto _ : state) n += page_data::restore(*host, {"claude.ai", "bench-page", text}).restored;
  benchmark::DoNotOptimize(n);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PageDataRestore1MiB)->Unit(benchmark::kMillisecond);

// The redaction and naming of a read 1 MiB document.
void BM_DocumentsFinish1MiB(benchmark::State& state) {
  auto host = testing::TestHost::in_memory();
  documents::Drafts drafts;
  auto doc = std::make_shared<kelp_docs::Converted>();
  for (const std::string& p : kelp_adapters::bench_support::pieces()) doc->markdown += p + "\n";
  while (doc->markdown.size() < (std::size_t{1} << 20)) doc->markdown += doc->markdown;
  doc->markdown.resize(std::size_t{1} << 20);
  doc->pages = 1;
  const documents::ReadOutcome read = std::shared_ptr<const kelp_docs::Converted>(doc);
  std::size_t n = 0;
  for (auto _ : state) {
    documents::PendingRead pending{settings::Activity::make("claude.ai", "web_document", "redact"),
                                   "report.pdf", "/chat/bench-doc", {}, std::nullopt, "claude.ai",
                                   settings::Mode::redact};
    n += documents::finish(*host, std::move(pending), read, drafts).redacted;
    host->recorded.clear();
  }
  benchmark::DoNotOptimize(n);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc->markdown.size()));
}
BENCHMARK(BM_DocumentsFinish1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
