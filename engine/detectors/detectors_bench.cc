// The built-in detectors one by one and as the default set (with overlap resolution), over a
// megabyte of prose with sparse personal data and one dense with it, and over pathological texts
// that must take time linear in their size. Corpora are generated with a fixed seed. Then the pass
// over a text that the digit-driven detectors share, and the default set over the strings of a
// chat request body one by one, as a request meets them.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/chat_body.h"
#include "engine/builtin_detectors.h"
#include "engine/detect.h"
#include "engine/detectors/card.h"
#include "engine/rules.h"
#include "engine/rules_file.h"

namespace {

using namespace kelp_engine;

constexpr std::size_t kMiB = 1 << 20;

std::string digits(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + rng() % 10));
  return s;
}

std::string token(std::mt19937& rng, int n) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(kChars[rng() % 62]);
  return s;
}

std::string visa(std::mt19937& rng) {
  std::string d = "4" + digits(rng, 14) + "0";
  while (!detect::card::luhn(d)) ++d.back();
  return d.substr(0, 4) + " " + d.substr(4, 4) + " " + d.substr(8, 4) + " " + d.substr(12, 4);
}

// One value of a sensitive kind, or a look-alike that must cost a check but find nothing.
std::string sensitive(std::mt19937& rng) {
  switch (rng() % 12) {
    case 0: return "jane" + std::to_string(rng() % 1000) + "@mail.example.com";
    case 1: return "(650) 253-" + std::to_string(1000 + rng() % 9000);
    case 2: return "+44 20 7946 " + std::to_string(1000 + rng() % 9000);
    case 3: return visa(rng);
    case 4: return "DE89 3704 0044 0532 0130 00";
    case 5: return std::to_string(100 + rng() % 600) + "-" + std::to_string(10 + rng() % 90) + "-" +
                   std::to_string(1000 + rng() % 9000);
    case 6: return "93.184." + std::to_string(rng() % 256) + "." + std::to_string(rng() % 256);
    case 7: return "ghp_" + token(rng, 36);
    case 8: return "password=" + token(rng, 16);
    case 9: return "https://docs.example.org/page/" + std::to_string(rng() % 10000);
    case 10: return "2024-0" + std::to_string(1 + rng() % 9) + "-1" + std::to_string(rng() % 10) + " 10:3" +
                    std::to_string(rng() % 10);
    default: return "v" + std::to_string(rng() % 20) + "." + std::to_string(rng() % 20) + "." + std::to_string(rng() % 99);
  }
}

// Prose with one sensitive value or look-alike every `every` bytes on average.
std::string prose(std::size_t size, std::size_t every, std::uint32_t seed) {
  static const char* const kWords[] = {
      "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "with", "be", "on", "not", "this", "are",
      "from", "at", "which", "but", "have", "they", "you", "we", "can", "has", "been", "if", "more", "when",
      "will", "meeting", "project", "review", "please", "thanks", "function", "server", "deploy", "customer",
      "invoice", "Monday", "quarter", "results", "draft", "schedule", "question", "answer", "model", "token",
      "password", "key", "e-mail", "well-known", "résumé", "café", "Zürich", "Ελλάδα", "東京", "3", "12", "2024"};
  std::mt19937 rng(seed);
  std::string out;
  std::size_t next = rng() % (2 * every);
  while (out.size() < size) {
    const std::size_t words = 6 + rng() % 14;
    for (std::size_t i = 0; i < words; ++i) {
      out += kWords[rng() % (sizeof kWords / sizeof *kWords)];
      out += i + 1 == words ? ". " : (rng() % 9 == 0 ? ", " : " ");
      if (out.size() >= next) {
        out += sensitive(rng);
        out += ' ';
        next = out.size() + 1 + rng() % (2 * every);
      }
    }
    if (rng() % 6 == 0) out += "\n\n";
  }
  out.resize(size);
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0x80) != 0) out.pop_back();
  return out;
}

std::string repeated(std::string_view unit, std::size_t size) {
  std::string s;
  while (s.size() < size) s += unit;
  s.resize(size);
  return s;
}

const std::string& corpus(int which) {
  static const std::string kProse = prose(kMiB, 2048, 1);
  static const std::string kDense = prose(kMiB, 48, 2);
  return which == 0 ? kProse : kDense;
}

const char* const kCorpusName[] = {"prose", "dense"};

// Every built-in detector, with the default options where it has any; "url" is off by default.
std::vector<std::unique_ptr<Detector>> builtins() {
  std::vector<std::unique_ptr<Detector>> v;
  v.push_back(make_secret_detector());
  v.push_back(make_card_detector());
  v.push_back(make_iban_detector());
  v.push_back(std::move(*make_natid_detector({"US", "GB", "DE"})));
  v.push_back(make_email_detector());
  v.push_back(make_url_detector());
  v.push_back(make_ip_detector(true));
  v.push_back(std::move(*make_phone_detector({"US"})));
  return v;
}

const std::vector<std::unique_ptr<Detector>>& detectors() {
  static const auto d = builtins();
  return d;
}

const std::vector<std::unique_ptr<Detector>>& default_set() {
  static const auto d = std::move(*build(RulesFile{}));
  return d;
}

void run(benchmark::State& state, const std::vector<const Detector*>& set, const std::string& text) {
  std::vector<Candidate> out;
  std::size_t found = 0;
  for (auto _ : state) {
    out.clear();
    const ScanText shared(text);
    for (const Detector* d : set) d->find(shared, out);
    found = resolve(out).size();
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["found"] = static_cast<double>(found);
}

void BM_BuiltinDetector(benchmark::State& state) {
  const Detector* d = detectors()[static_cast<std::size_t>(state.range(0))].get();
  run(state, {d}, corpus(static_cast<int>(state.range(1))));
  state.SetLabel(std::string(d->name()) + "/" + kCorpusName[state.range(1)]);
}
BENCHMARK(BM_BuiltinDetector)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7}, {0, 1}})->Unit(benchmark::kMicrosecond);

void BM_DefaultDetectorSet(benchmark::State& state) {
  std::vector<const Detector*> set;
  for (const auto& d : default_set()) set.push_back(d.get());
  run(state, set, corpus(static_cast<int>(state.range(0))));
  state.SetLabel(kCorpusName[state.range(0)]);
}
BENCHMARK(BM_DefaultDetectorSet)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Texts that a careless search would take quadratic time over; each at 256 KiB and 1 MiB, so
// that the two times show the growth. Argument 8 is the whole set of built-ins.
const char* const kPathological[] = {
    "0123456789", "@", "a-a-", "1 ", "1.", "::", "-----BEGIN PRIVATE KEY-----\n", "password=", "a@a.", "sk-",
    "eyJ-", "AKIA", "(1",
};

void BM_Pathological(benchmark::State& state) {
  const std::string text = repeated(kPathological[state.range(1)], static_cast<std::size_t>(state.range(2)));
  std::vector<const Detector*> set;
  if (state.range(0) == 8) {
    for (const auto& d : detectors()) set.push_back(d.get());
  } else {
    set.push_back(detectors()[static_cast<std::size_t>(state.range(0))].get());
  }
  run(state, set, text);
  std::string unit = kPathological[state.range(1)];
  if (!unit.empty() && unit.back() == '\n') unit.pop_back();
  state.SetLabel((state.range(0) == 8 ? std::string("all") : std::string(set[0]->name())) + " over \"" + unit +
                 "\"...");
}
BENCHMARK(BM_Pathological)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {256 << 10, 1 << 20}})
    ->Unit(benchmark::kMicrosecond);

// The runs of digits of a text, found once per text for every detector that looks at digits.
void BM_DigitRuns(benchmark::State& state) {
  const std::string& text = corpus(static_cast<int>(state.range(0)));
  std::size_t runs = 0;
  for (auto _ : state) {
    runs = digit_runs(text).size();
    benchmark::DoNotOptimize(runs);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["runs"] = static_cast<double>(runs);
  state.SetLabel(kCorpusName[state.range(0)]);
}
BENCHMARK(BM_DigitRuns)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The strings of the 1 MiB chat request body, each searched by the default set on its own (without
// the JSON, the vault and the writing around it).
const std::vector<std::string>& chat_strings() {
  static const auto strings = [] {
    std::vector<std::string> out;
    auto walk = [&](auto& self, const boost::json::value& v) -> void {
      if (v.is_string()) {
        out.emplace_back(v.get_string());
      } else if (v.is_array()) {
        for (const auto& x : v.get_array()) self(self, x);
      } else if (v.is_object()) {
        for (const auto& kv : v.get_object()) self(self, kv.value());
      }
    };
    walk(walk, boost::json::parse(kelp_bench::chat_body(1 << 20, 23).json));
    return out;
  }();
  return strings;
}

void BM_ChatBodyDetectors(benchmark::State& state) {
  std::vector<Candidate> out;
  std::size_t found = 0, bytes = 0;
  for (const std::string& s : chat_strings()) bytes += s.size();
  // Once before the measure: the numbering-plan library loads its metadata on first use, and the
  // phone detector's verdicts are cached from then on, as in a running process.
  for (const std::string& s : chat_strings()) search_all(default_set(), s, out);
  for (auto _ : state) {
    found = 0;
    for (const std::string& s : chat_strings()) {
      out.clear();
      search_all(default_set(), s, out);
      found += out.size();
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["strings"] = static_cast<double>(chat_strings().size());
  state.counters["candidates"] = static_cast<double>(found);
}
BENCHMARK(BM_ChatBodyDetectors)->Unit(benchmark::kMicrosecond);

}  // namespace
