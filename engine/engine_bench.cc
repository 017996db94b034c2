// The engine on request-sized bodies: redact_text and redact_json over a chat body of ordinary
// prose with sparse personal data, a text dense with personal data and source code full of hex
// and base64, with the scan cache cold and warm; each detector of the default set on its own;
// and streamed restoration in pieces of 1 to 20 bytes. Corpora are generated with a fixed seed.
#include <benchmark/benchmark.h>

#include <array>
#include <boost/json.hpp>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "text/json.h"
#include "engine/stream.h"

namespace {

namespace bj = boost::json;
namespace json = kelp_text::json;
using namespace kelp_engine;

constexpr std::size_t kBody = 1 << 20;

const char* const kWords[] = {
    "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "as", "was", "with", "be", "by", "on", "not",
    "he", "this", "are", "or", "his", "from", "at", "which", "but", "have", "an", "had", "they", "you", "were",
    "their", "one", "all", "we", "can", "her", "has", "there", "been", "if", "more", "when", "will", "would",
    "who", "so", "no", "meeting", "project", "review", "please", "thanks", "function", "server", "deploy",
    "customer", "invoice", "Monday", "quarter", "results", "draft", "schedule", "question", "answer", "model",
    "résumé", "naïve", "café", "Zürich", "Ελλάδα", "東京", "data", "report", "version", "config", "request"};

std::string email(std::mt19937& rng) {
  static const char* const first[] = {"ann", "bob", "carla", "dmitri", "eve", "li.wei", "noor", "olga"};
  static const char* const host[] = {"example.com", "mail.example.org", "corp.example.net", "uni.example.edu"};
  return std::string(first[rng() % 8]) + std::to_string(rng() % 1000) + "@" + host[rng() % 4];
}

std::string luhn_card(std::mt19937& rng) {
  std::string d = "4";
  while (d.size() < 15) d.push_back(static_cast<char>('0' + rng() % 10));
  int sum = 0;
  for (std::size_t i = 0; i < 15; ++i) {
    int v = d[14 - i] - '0';
    if (i % 2 == 0) v = v * 2 > 9 ? v * 2 - 9 : v * 2;
    sum += v;
  }
  d.push_back(static_cast<char>('0' + (10 - sum % 10) % 10));
  return d.substr(0, 4) + " " + d.substr(4, 4) + " " + d.substr(8, 4) + " " + d.substr(12, 4);
}

std::string pii(std::mt19937& rng) {
  switch (rng() % 5) {
    case 0: return email(rng);
    case 1: return "+1 415 555 0" + std::to_string(100 + rng() % 900);
    case 2: return luhn_card(rng);
    case 3: return "GB82 WEST 1234 5698 7654 32";
    default: return "10.0." + std::to_string(rng() % 255) + "." + std::to_string(rng() % 255);
  }
}

// Prose; one piece of personal data every `every` bytes on average.
std::string prose(std::size_t size, std::size_t every, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out;
  std::size_t next = every ? rng() % (2 * every) : kBody * 4;
  while (out.size() < size) {
    std::size_t words = 6 + rng() % 14;
    for (std::size_t i = 0; i < words; ++i) {
      std::string w = kWords[rng() % (sizeof kWords / sizeof *kWords)];
      if (i == 0) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
      out += w;
      out += i + 1 == words ? ". " : " ";
      if (out.size() >= next) {
        out += pii(rng);
        out += ' ';
        next = out.size() + 1 + rng() % (2 * every);
      }
    }
    if (rng() % 6 == 0) out += "\n\n";
  }
  out.resize(size);
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

// Source code: identifiers, hex digests, base64 blobs, numbers.
std::string code(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  static const char kHex[] = "0123456789abcdef";
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  while (out.size() < size) {
    switch (rng() % 4) {
      case 0: {
        out += "    const digest = \"";
        for (int i = 0; i < 64; ++i) out.push_back(kHex[rng() % 16]);
        out += "\";\n";
        break;
      }
      case 1: {
        out += "    blob: '";
        const int n = 40 + static_cast<int>(rng() % 200);
        for (int i = 0; i < n; ++i) out.push_back(kB64[rng() % 64]);
        out += "==',\n";
        break;
      }
      case 2:
        out += "    for (let i = 0; i < items.length; i++) { total += items[i].price * " + std::to_string(rng() % 100) +
               "; }\n";
        break;
      default:
        out += "function handle_" + std::to_string(rng() % 10000) + "(request, response) {\n  return next(0x" +
               std::to_string(rng() % 0xffffff) + ");\n}\n";
    }
  }
  out.resize(size);
  return out;
}

struct Corpus {
  std::string text;
  bj::value body;  // a chat request whose messages hold the text in pieces of about 4 KiB
};

const Corpus& corpus(int which) {
  static const std::array<Corpus, 3> corpora = [] {
    std::array<Corpus, 3> c;
    c[0].text = prose(kBody, 2048, 1);
    c[1].text = prose(kBody, 48, 2);
    c[2].text = code(kBody, 3);
    for (Corpus& x : c) {
      bj::array messages;
      for (std::size_t at = 0; at < x.text.size();) {
        std::size_t n = std::min<std::size_t>(4096, x.text.size() - at);
        while (at + n < x.text.size() && (static_cast<unsigned char>(x.text[at + n]) & 0xC0) == 0x80) ++n;
        bj::object m;
        m["role"] = messages.size() % 2 ? "assistant" : "user";
        m["content"] = std::string_view(x.text).substr(at, n);
        messages.emplace_back(std::move(m));
        at += n;
      }
      bj::object body;
      body["model"] = "some-model-1";
      body["messages"] = std::move(messages);
      body["temperature"] = 0.7;
      x.body = std::move(body);
    }
    return c;
  }();
  return corpora[which];
}

const char* const kCorpusName[] = {"prose", "dense", "code"};

std::shared_ptr<Engine> default_engine() {
  RulesFile doc;
  doc.allowlist = default_allowlist();
  return *Engine::builder().rules(doc).build();
}

const ScopeId& scope() {
  static const ScopeId s = ScopeId::profile("bench");
  return s;
}

// state.range(0): corpus; state.range(1): 1 for a warm cache.
void BM_RedactText(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<int>(state.range(0)));
  const bool warm = state.range(1) != 0;
  auto engine = default_engine();
  std::size_t redacted = 0;
  if (warm) (void)engine->redact_text(scope(), c.text);
  for (auto _ : state) {
    if (!warm) engine->set_rules(engine->rules());  // empties the cache
    auto r = engine->redact_text(scope(), c.text);
    redacted = r ? r->report.redacted : 0;
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
  state.counters["redacted"] = static_cast<double>(redacted);
  state.SetLabel(std::string(kCorpusName[state.range(0)]) + (warm ? "/warm" : "/cold"));
}
BENCHMARK(BM_RedactText)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_RedactJson(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<int>(state.range(0)));
  const bool warm = state.range(1) != 0;
  auto engine = default_engine();
  std::size_t redacted = 0;
  if (warm) {
    bj::value v = c.body;
    (void)engine->redact_json(scope(), v, walk_all());
  }
  for (auto _ : state) {
    state.PauseTiming();
    bj::value v = c.body;
    if (!warm) engine->set_rules(engine->rules());
    state.ResumeTiming();
    auto r = engine->redact_json(scope(), v, walk_all());
    redacted = r ? r->redacted : 0;
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
  state.counters["redacted"] = static_cast<double>(redacted);
  state.SetLabel(std::string(kCorpusName[state.range(0)]) + (warm ? "/warm" : "/cold"));
}
BENCHMARK(BM_RedactJson)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);

// A redacted body written out: anew (state.range(1) == 0) or over the body as it came (1), which
// copies every byte that was not redacted.
void BM_WriteRedactedBody(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<int>(state.range(0)));
  const bool over = state.range(1) != 0;
  const std::string raw = json::write(c.body);
  auto engine = default_engine();
  bj::value v = c.body;
  (void)engine->redact_json(scope(), v, walk_all());
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (over) {
      json::write_over(raw, v, out);
    } else {
      json::write(v, out);
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
  state.SetLabel(std::string(kCorpusName[state.range(0)]) + (over ? "/over" : "/anew"));
}
BENCHMARK(BM_WriteRedactedBody)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);

// One detector of the default set alone over a corpus: what the cold scan is made of.
void BM_Detector(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<int>(state.range(1)));
  auto engine = default_engine();
  const auto rules = engine->rules();
  const auto i = static_cast<std::size_t>(state.range(0));
  if (i >= rules->detectors.size()) {
    state.SkipWithError("no such detector");
    return;
  }
  std::vector<Candidate> out;
  for (auto _ : state) {
    out.clear();
    rules->detectors[i]->find(c.text, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
  state.SetLabel(std::string(rules->detectors[i]->name()) + "/" + kCorpusName[state.range(1)]);
}
BENCHMARK(BM_Detector)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

// Restoring an answer of 64 KiB in which about a tenth of the bytes are placeholders, pushed in
// pieces of 1 to state.range(0) bytes.
// The scan cache's key over texts of 256 bytes (the shortest cached), 4 KiB and 1 MiB.
void BM_ScanKey(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(kelp_engine::scan_key(7, text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ScanKey)->Arg(256)->Arg(4 << 10)->Arg(1 << 20);

void BM_StreamRestore(benchmark::State& state) {
  auto engine = default_engine();
  std::mt19937 rng(5);
  std::vector<std::string> placeholders;
  for (int i = 0; i < 50; ++i) {
    const auto n = *engine->vault().get_or_create(scope(), kinds::email(), email(rng));
    placeholders.push_back(engine->rules()->format.format(kinds::email(), n));
  }
  std::string text = prose(64 * 1024, 0, 6);
  std::string answer;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = std::min<std::size_t>(text.size() - at, 80 + rng() % 20);
    answer.append(text, at, n);
    answer += placeholders[rng() % placeholders.size()];
    at += n;
  }
  std::vector<std::size_t> cuts;
  const auto max = static_cast<std::size_t>(state.range(0));
  for (std::size_t at = 0; at < answer.size();) {
    at = std::min(answer.size(), at + 1 + rng() % max);
    cuts.push_back(at);
  }
  std::string out;
  for (auto _ : state) {
    StreamRestorer s;
    std::size_t from = 0;
    out.clear();
    for (std::size_t cut : cuts) {
      s.push(*engine, scope(), std::string_view(answer).substr(from, cut - from), out);
      from = cut;
    }
    s.finish(*engine, scope(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * cuts.size()));
  // seconds per push
  state.counters["per_push"] = benchmark::Counter(static_cast<double>(state.iterations() * cuts.size()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StreamRestore)->Arg(1)->Arg(4)->Arg(20)->Unit(benchmark::kMicrosecond);

}  // namespace
