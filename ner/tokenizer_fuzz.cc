// Text of any bytes through the tokeniser (cased and lower-casing), the cut points and the name
// filter: offsets stay inside the text on character boundaries and words only ever advance.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "ner/decode.h"
#include "ner/split.h"
#include "ner/tokenizer.h"
#include "text/unicode.h"

namespace {

using kelp_ner::Encoding;
using kelp_ner::Tokenizer;
namespace uni = kelp_text::unicode;

Tokenizer make(bool lowercase) {
  std::string json = R"({"added_tokens": [
      {"id": 2, "content": "[CLS]", "single_word": false, "lstrip": false, "rstrip": false, "special": true},
      {"id": 3, "content": "[SEP]", "single_word": true, "lstrip": true, "rstrip": true, "special": true},
      {"id": 4, "content": "[MASK]", "single_word": false, "lstrip": true, "rstrip": false, "special": true}],
    "normalizer": {"type": "BertNormalizer", "lowercase": )" +
                     std::string(lowercase ? "true" : "false") + R"(},
    "pre_tokenizer": {"type": "BertPreTokenizer"},
    "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]},
    "model": {"type": "WordPiece", "unk_token": "[UNK]", "max_input_chars_per_word": 20, "vocab": {
      "[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "[MASK]": 4, "a": 5, "##a": 6, "b": 7, "##b": 8,
      "ab": 9, "##ab": 10, "é": 11, "##é": 12, "i": 13, "##i": 14, "東": 15, ".": 16, "Ann": 17, "ann": 18}}})";
  auto t = Tokenizer::parse(json);
  if (!t) std::abort();
  return *t;
}

bool boundary(std::string_view text, std::size_t at) {
  return at == 0 || at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

void check(const Encoding& e, std::string_view text) {
  std::int32_t last_word = -1;
  for (std::size_t i = 0; i < e.size(); ++i) {
    if (e.special[i]) continue;
    if (e.starts[i] > e.ends[i] || e.ends[i] > text.size()) std::abort();
    if (!boundary(text, e.starts[i]) || !boundary(text, e.ends[i])) std::abort();
    if (e.words[i] < last_word) std::abort();
    last_word = e.words[i];
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Tokenizer cased = make(false);
  static const Tokenizer lower = make(true);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // offsets must fall on boundaries of well-formed text; ill-formed bytes count one by one
  const bool well_formed = uni::valid_utf8(text);
  for (const Tokenizer* t : {&cased, &lower}) {
    Encoding e = t->encode(text, true);
    if (well_formed) check(e, text);
    if (e.size() < 2) std::abort();
  }
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, size / 2, size}) {
    const std::size_t cut = kelp_ner::model::split_point(text, limit);
    if (cut > size || (size > 0 && cut == 0) || (well_formed && !boundary(text, cut))) std::abort();
  }
  static const auto label = std::make_shared<const std::string>("PERSON");
  if (size > 2) {
    auto kept = kelp_ner::model::plausible_name(kelp_engine::Entity{label, 1, size - 1, 0.5f}, text, 0);
    if (kept && (kept->start != 1 || kept->end > size - 1 || kept->end <= kept->start)) std::abort();
  }
  return 0;
}
