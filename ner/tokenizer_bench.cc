// The tokeniser on generated multilingual prose with a vocabulary of a few thousand words and
// every letter as a piece, BERT-cased like the name-detection model's: tokens per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "ner/tokenizer.h"

namespace {

const char* const kWords[] = {
    "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "as", "was", "with", "be", "by", "on",
    "not", "he", "this", "are", "or", "his", "from", "at", "which", "but", "have", "an", "had", "they",
    "meeting", "project", "review", "please", "thanks", "server", "deploy", "customer", "invoice", "Monday",
    "quarter", "results", "draft", "schedule", "question", "answer", "Angela", "Merkel", "Berlin", "Paris",
    "Müller", "Zürich", "résumé", "naïve", "café", "Ελλάδα", "東京", "Москва", "McDonald", "Johannesburg",
    "unbelievably", "internationalisation", "x86_64", "2024-05-01", "ann@example.com", "(see", "notes)."};

std::string vocabulary_json() {
  std::string vocab = R"("[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "[MASK]": 4)";
  int id = 5;
  auto add = [&](const std::string& t) { vocab += ", \"" + t + "\": " + std::to_string(id++); };
  // whole words (every third one left out, so that it is spelled in pieces) and pieces
  for (std::size_t i = 0; i < std::size(kWords); ++i) {
    std::string w = kWords[i];
    if (w.find_first_of("\"\\") != std::string::npos) continue;
    if (i % 3 != 0) add(w);
    const bool ascii = std::all_of(w.begin(), w.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    for (std::size_t k = 2; ascii && k + 1 < w.size(); k += 2) add("##" + w.substr(k, 2));
  }
  for (char c = 33; c < 127; ++c) {
    if (c == '"' || c == '\\') continue;
    add(std::string(1, c));
    add("##" + std::string(1, c));
  }
  for (const char* u : {"ü", "é", "ï", "ε", "λ", "ά", "δ", "α", "Ε", "東", "京", "М", "о", "с", "к", "в", "а"}) {
    add(u);
    add(std::string("##") + u);
  }
  for (int i = 0; i < 3000; ++i) add("w" + std::to_string(i));  // bulk, as in a real vocabulary
  return R"({"added_tokens": [{"id": 2, "content": "[CLS]"}, {"id": 3, "content": "[SEP]"}],
    "normalizer": {"type": "BertNormalizer", "lowercase": false},
    "pre_tokenizer": {"type": "BertPreTokenizer"},
    "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]},
    "model": {"type": "WordPiece", "unk_token": "[UNK]", "vocab": {)" +
         vocab + "}}}";
}

void BM_TokenizerEncode(benchmark::State& state) {
  auto t = kelp_ner::Tokenizer::parse(vocabulary_json());
  if (!t) {
    state.SkipWithError(t.error().c_str());
    return;
  }
  std::mt19937 rng(7);
  std::string text;
  while (text.size() < 1200) {
    text += kWords[rng() % std::size(kWords)];
    text += (rng() % 12 == 0) ? ". " : " ";
  }
  kelp_ner::Encoding e;
  std::size_t tokens = 0;
  for (auto _ : state) {
    t->encode(text, true, e);
    tokens += e.size();
    benchmark::DoNotOptimize(e.ids.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(tokens));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["tokens_per_piece"] = static_cast<double>(e.size());
}
BENCHMARK(BM_TokenizerEncode);

}  // namespace
