#include "ner/tokenizer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kelp_ner {
namespace {

// A small BERT-style tokenizer.json; `normalizer` and `post` replace those members.
std::string tokenizer_json(std::string normalizer = R"({"type": "BertNormalizer", "clean_text": true,
    "handle_chinese_chars": true, "strip_accents": null, "lowercase": false})",
                           std::string post = R"({"type": "TemplateProcessing",
    "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
               {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
    "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]},
                       "[SEP]": {"id": "[SEP]", "ids": [3], "tokens": ["[SEP]"]}}})",
                           std::string model_extra = "") {
  return R"({"version": "1.0", "truncation": null, "padding": null,
  "added_tokens": [
    {"id": 0, "content": "[PAD]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 1, "content": "[UNK]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 2, "content": "[CLS]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 3, "content": "[SEP]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 4, "content": "[MASK]", "single_word": false, "lstrip": true, "rstrip": false, "normalized": false, "special": true}],
  "normalizer": )" + normalizer + R"(,
  "pre_tokenizer": {"type": "BertPreTokenizer"},
  "post_processor": )" + post + R"(,
  "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": true},
  "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
            "max_input_chars_per_word": 12 )" + model_extra + R"(, "vocab": {
    "[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "[MASK]": 4,
    "Angela": 5, "Merkel": 6, "said": 7, "Mc": 8, "##Don": 9, "##ald": 10, "Ann": 11, "Bob": 12, ".": 13,
    "'": 14, "##s": 15, "s": 16, "zurich": 17, "Zürich": 18, "i": 19, "Jo": 20, "##h": 21, "##han": 22,
    "##hannes": 23, "##nes": 24, "aaaaaaaaaaaa": 25, "東": 26, "!": 27, "$": 28, "Ελλάδα": 29}}})";
}

std::map<std::int64_t, std::string> names() {
  return {{0, "[PAD]"},   {1, "[UNK]"},   {2, "[CLS]"},   {3, "[SEP]"},  {4, "[MASK]"}, {5, "Angela"},
          {6, "Merkel"},  {7, "said"},    {8, "Mc"},      {9, "##Don"},  {10, "##ald"}, {11, "Ann"},
          {12, "Bob"},    {13, "."},      {14, "'"},      {15, "##s"},   {16, "s"},     {17, "zurich"},
          {18, "Zürich"}, {19, "i"},      {20, "Jo"},     {21, "##h"},   {22, "##han"}, {23, "##hannes"},
          {24, "##nes"},  {25, "aaaaaaaaaaaa"}, {26, "東"}, {27, "!"},   {28, "$"},     {29, "Ελλάδα"}};
}

// "token@start-end/word" per token; special tokens as "token*".
std::string show(const Encoding& e) {
  static const auto n = names();
  std::string out;
  for (std::size_t i = 0; i < e.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += n.at(e.ids[i]);
    if (e.special[i]) {
      out += '*';
      EXPECT_EQ(e.words[i], -1);
      continue;
    }
    out += '@' + std::to_string(e.starts[i]) + '-' + std::to_string(e.ends[i]) + '/' + std::to_string(e.words[i]);
  }
  return out;
}

Tokenizer make(const std::string& json) {
  auto t = Tokenizer::parse(json);
  EXPECT_TRUE(t) << t.error();
  return *t;
}

TEST(Tokenizer, SplitsWordsAndPiecesWithByteOffsetsIntoTheOriginal) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  } cases[] = {
      {"words and punctuation", "Angela Merkel said.",
       "[CLS]* Angela@0-6/0 Merkel@7-13/1 said@14-18/2 .@18-19/3 [SEP]*"},
      {"pieces of one word share its index", "McDonald!", "[CLS]* Mc@0-2/0 ##Don@2-5/0 ##ald@5-8/0 !@8-9/1 [SEP]*"},
      {"longest piece first", "Johannes", "[CLS]* Jo@0-2/0 ##hannes@2-8/0 [SEP]*"},
      {"a word that cannot be spelled is one unknown token", "Angelb Ann",
       "[CLS]* [UNK]@0-6/0 Ann@7-10/1 [SEP]*"},
      {"punctuation stands alone", "Ann's", "[CLS]* Ann@0-3/0 '@3-4/1 s@4-5/2 [SEP]*"},
      {"ascii symbols count as punctuation", "$Ann", "[CLS]* $@0-1/0 Ann@1-4/1 [SEP]*"},
      {"any white space separates", "Ann\u00A0\u3000Bob\t\r\nAnn", "[CLS]* Ann@0-3/0 Bob@8-11/1 Ann@14-17/2 [SEP]*"},
      {"control and format characters vanish", "An\x01n\u200B Bob", "[CLS]* Ann@0-4/0 Bob@8-11/1 [SEP]*"},
      {"ill-formed bytes vanish", "Ann\xff\xfe Bob", "[CLS]* Ann@0-3/0 Bob@6-9/1 [SEP]*"},
      {"ideographs are words of their own", "東京", "[CLS]* 東@0-3/0 [UNK]@3-6/1 [SEP]*"},
      {"non-ascii words keep their bytes", "Zürich Ελλάδα", "[CLS]* Zürich@0-7/0 Ελλάδα@8-20/1 [SEP]*"},
      {"a word longer than the limit is unknown", "aaaaaaaaaaaa aaaaaaaaaaaaa",
       "[CLS]* aaaaaaaaaaaa@0-12/0 [UNK]@13-26/1 [SEP]*"},
      {"added tokens are taken out of the text first, white space before them with",
       "Ann [MASK]Bob", "[CLS]* Ann@0-3/0 [MASK]@3-10/1 Bob@10-13/2 [SEP]*"},
      {"empty", "", "[CLS]* [SEP]*"},
  };
  Tokenizer t = make(tokenizer_json());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(t.encode(c.text, true)), c.want);
  }
  EXPECT_EQ(show(t.encode("Ann Bob", false)), "Ann@0-3/0 Bob@4-7/1");
}

TEST(Tokenizer, LowerCasingStripsAccentsAndKeepsOriginalOffsets) {
  Tokenizer t = make(tokenizer_json(R"({"type": "BertNormalizer", "lowercase": true})"));
  // Z\u00fc: the umlaut is decomposed and dropped; \u0130 lowers to i plus a dot that is dropped.
  EXPECT_EQ(show(t.encode("ZÜRICH \u0130", false)), "zurich@0-7/0 i@8-10/1");
  // strip_accents false keeps the accent, so the lowered word is not in the vocabulary
  Tokenizer keep = make(tokenizer_json(R"({"type": "BertNormalizer", "lowercase": true, "strip_accents": false})"));
  EXPECT_EQ(show(keep.encode("ZÜRICH", false)), "[UNK]@0-7/0");
}

TEST(Tokenizer, PostProcessors) {
  Tokenizer bert = make(tokenizer_json(R"(null)", R"({"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]})"));
  EXPECT_EQ(show(bert.encode("Ann", true)), "[CLS]* Ann@0-3/0 [SEP]*");
  Tokenizer none = make(tokenizer_json(R"(null)", "null"));
  EXPECT_EQ(show(none.encode("Ann", true)), "Ann@0-3/0");
  EXPECT_EQ(none.token_id("[PAD]"), 0);
  EXPECT_EQ(none.token_id("##hannes"), 23);
  EXPECT_EQ(none.token_id("nope"), std::nullopt);
}

TEST(Tokenizer, RefusesWhatItDoesNotImplementNamingTheMember) {
  struct Case {
    const char* name;
    std::string json;
    const char* want;
  } cases[] = {
      {"malformed", "{\"model\": ", ""},
      {"not an object", "[1, 2]", "not a JSON object"},
      {"BPE", R"({"model": {"type": "BPE", "vocab": {}, "merges": []}, "pre_tokenizer": {"type": "BertPreTokenizer"}})",
       "model.type: \"BPE\" is not supported; only WordPiece models are"},
      {"no model", R"({"pre_tokenizer": {"type": "BertPreTokenizer"}})", "model: missing or not an object"},
      {"no vocabulary", R"({"model": {"type": "WordPiece", "unk_token": "[UNK]"}})",
       "model.vocab: missing or not an object"},
      {"bad id", R"({"model": {"type": "WordPiece", "unk_token": "x", "vocab": {"x": -1}}})",
       "model.vocab.\"x\": not a token id (a non-negative integer)"},
      {"unknown token missing", R"({"model": {"type": "WordPiece", "unk_token": "[UNK]", "vocab": {"a": 0}}})",
       "model.unk_token: \"[UNK]\" is not in the vocabulary"},
      {"other normaliser", tokenizer_json(R"({"type": "Lowercase"})"),
       "normalizer.type: \"Lowercase\" is not supported; only BertNormalizer is"},
      {"other post-processor", tokenizer_json("null", R"({"type": "RobertaProcessing"})"),
       "post_processor.type: \"RobertaProcessing\" is not supported; only TemplateProcessing and BertProcessing are"},
      {"template of two sequences", tokenizer_json("null", R"({"type": "TemplateProcessing",
          "single": [{"Sequence": {"id": "A"}}, {"Sequence": {"id": "B"}}], "special_tokens": {}})"),
       "post_processor.single[1]: only one sequence, A, can stand in a template for one text"},
      {"template special token unknown", tokenizer_json("null", R"({"type": "TemplateProcessing",
          "single": [{"SpecialToken": {"id": "[X]"}}, {"Sequence": {"id": "A"}}], "special_tokens": {}})"),
       "post_processor.special_tokens.\"[X]\".ids: missing or not a list"},
      {"bad flag", tokenizer_json(R"({"type": "BertNormalizer", "lowercase": "yes"})"),
       "normalizer.lowercase: not true or false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Tokenizer::parse(c.json);
    ASSERT_FALSE(t);
    if (*c.want) EXPECT_EQ(t.error(), c.want);
    else EXPECT_FALSE(t.error().empty());
  }
  std::string whitespace = tokenizer_json();
  whitespace.replace(whitespace.find("BertPreTokenizer"), 16, "Whitespace");
  auto t = Tokenizer::parse(whitespace);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "pre_tokenizer: \"Whitespace\" is not supported; only BertPreTokenizer is supported");
}

}  // namespace
}  // namespace kelp_ner
