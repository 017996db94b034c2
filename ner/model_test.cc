#include "ner/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ner/runtime.h"
#include "ner/test_models.h"
#include "testing/temp_dir.h"

namespace kelp_ner::model {
namespace {

namespace fs = std::filesystem;
using kelp_engine::Entity;
using kelp_testing::read_file;
using kelp_testing::TempDir;
using kelp_testing::write_file;

std::string labels_of(const ModelConfig& c) {
  std::string out;
  for (const Label& l : c.labels) out += (out.empty() ? "" : ",") + (l.kind ? l.kind->str() : std::string("-"));
  return out;
}

TEST(ReadConfig, LabelsAndLongestSequence) {
  struct Case {
    const char* json;
    const char* labels;
    std::size_t longest;
  } cases[] = {
      {R"({"id2label": {"0": "O", "1": "B-PER", "2": "I-LOC"}})", "-,PERSON,LOCATION", 512},
      {R"({"id2label": {"1": "B-ORG", "0": "O"}, "max_position_embeddings": 128})", "-,ORG", 128},
      {R"({"id2label": {"+0": "B-ORG"}, "max_position_embeddings": 2048})", "ORG", 512},
      {R"({"id2label": {"0": 7, "1": null}, "max_position_embeddings": 512.5})", "-,-", 512},
      {R"({"id2label": {}, "max_position_embeddings": -3})", "", 512},
      {R"({"id2label": {"0": "PER"}, "max_position_embeddings": "64", "other": [1]})", "PERSON", 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = read_config(c.json);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(labels_of(*got), c.labels);
    EXPECT_EQ(got->max_sequence, c.longest);
  }
}

TEST(ReadConfig, Errors) {
  struct Case {
    const char* json;
    const char* want;  // prefix of the message
  } cases[] = {
      {R"({"labels": 3})", "the name-detection model could not be loaded: config.json: no id2label"},
      {R"({"id2label": ["O", "B-PER"]})", "the name-detection model could not be loaded: config.json: no id2label"},
      {R"([1])", "the name-detection model could not be loaded: config.json: no id2label"},
      {R"({"id2label": {"0": "O", "2": "B-PER"}})",
       "the name-detection model could not be loaded: config.json id2label: ids are not 0..n"},
      {R"({"id2label": {"zero": "O"}})",
       "the name-detection model could not be loaded: config.json id2label: \"zero\" is not an unsigned decimal number"},
      {R"({"id2label": {"-1": "O"}})", "the name-detection model could not be loaded: config.json id2label: \"-1\""},
      {R"({"id2label": {"99999999999999999999999": "O"}})",
       "the name-detection model could not be loaded: config.json id2label: \"99999999999999999999999\" is too large"},
      {R"({"id2label": )", "the name-detection model could not be loaded: config.json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = read_config(c.json);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), NerError::Kind::model);
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
  }
}

TEST(PlanBatches, RowsTimesLongestStayWithinTheBound) {
  EXPECT_EQ(plan_batches(std::vector<std::size_t>(300, 40)), (std::vector<std::size_t>{204, 96}));
  EXPECT_EQ(plan_batches(std::vector<std::size_t>{3, 3, 9000, 9000}), (std::vector<std::size_t>{2, 1, 1}));
  EXPECT_EQ(plan_batches(std::vector<std::size_t>(8193, 0)), (std::vector<std::size_t>{8192, 1}));
  EXPECT_EQ(plan_batches(std::vector<std::size_t>(5, 512)), (std::vector<std::size_t>{5}));
  EXPECT_EQ(plan_batches(std::vector<std::size_t>(17, 512)), (std::vector<std::size_t>{16, 1}));
  EXPECT_TRUE(plan_batches({}).empty());
}

class ModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init_runtime(testing::ort_library())); }

  // A copy of the good model's folder to spoil.
  fs::path copy_of(const char* name = "good") {
    fs::copy(testing::model_dir(name), dir_.path() / "m", fs::copy_options::recursive);
    return dir_.path() / "m";
  }

  TempDir dir_;
};

[[maybe_unused]] std::vector<std::string> show(const std::vector<Entity>& es, std::string_view text) {
  std::vector<std::string> out;
  for (const Entity& e : es) out.push_back(*e.label + " " + std::string(text.substr(e.start, e.end - e.start)));
  return out;
}

TEST_F(ModelTest, LoadsTheTinyModels) {
  auto good = NerModel::load(testing::model_dir("good"));
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ((*good)->labels().size(), 9u);
  EXPECT_EQ((*good)->max_sequence(), 512u);
  EXPECT_EQ((*good)->pad_id(), 0);
  EXPECT_TRUE((*good)->takes_token_types());
  auto plain = NerModel::load(testing::model_dir("no_type_ids"));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE((*plain)->takes_token_types());
  EXPECT_EQ(runtime_version(), "1.31.1");
}

TEST_F(ModelTest, BrokenFoldersNameTheFileAtFault) {
  struct Case {
    const char* name;
    const char* file;
    const char* content;  // nullptr: removed
    const char* want;     // the start of the message after the common prefix
  } cases[] = {
      {"config.json missing", "config.json", nullptr, "config.json: No such file or directory"},
      {"config.json malformed", "config.json", "{\"id2label\": {", "config.json: "},
      {"config.json without labels", "config.json", "{}", "config.json: no id2label"},
      {"tokenizer.json missing", "tokenizer.json", nullptr, "tokenizer.json: No such file or directory"},
      {"tokenizer.json malformed", "tokenizer.json", "{\"model\"", "tokenizer.json: "},
      {"tokenizer.json of another kind", "tokenizer.json",
       R"({"model": {"type": "Unigram", "vocab": []}, "pre_tokenizer": null})",
       "tokenizer.json: model.type: \"Unigram\" is not supported; only WordPiece models are"},
      {"model.onnx missing", "model.onnx", nullptr, "model.onnx: "},
      {"model.onnx garbage", "model.onnx", "not a model", "model.onnx: "},
      {"model.onnx empty", "model.onnx", "", "model.onnx: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path m = copy_of();
    if (c.content == nullptr) fs::remove(m / c.file);
    else write_file(m / c.file, c.content);
    auto got = NerModel::load(m);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), NerError::Kind::model);
    const std::string prefix = "the name-detection model could not be loaded: ";
    EXPECT_TRUE(got.error().message().starts_with(prefix + c.want)) << got.error().message();
    fs::remove_all(m);
  }
}

TEST_F(ModelTest, PaddingIdFromTheVocabulary) {
  struct Case {
    const char* name;
    bool pad_word;  // the vocabulary's "word" (id 38) becomes "<pad>"
    std::int64_t want;
  } cases[] = {{"<pad> without [PAD]", true, 38}, {"neither", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path m = copy_of();
    std::string t = read_file(m / "tokenizer.json");
    auto replace_all = [&](std::string_view from, std::string_view to) {
      for (std::size_t at; (at = t.find(from)) != std::string::npos;) t.replace(at, from.size(), to);
    };
    replace_all("\"[PAD]\"", "\"[NOPAD]\"");
    if (c.pad_word) replace_all("\"word\":", "\"<pad>\":");
    write_file(m / "tokenizer.json", t);
    auto got = NerModel::load(m);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)->pad_id(), c.want);
    fs::remove_all(m);
  }
}

TEST_F(ModelTest, FindsNamesAndFiltersImplausibleOnes) {
  auto model = testing::load_model("good");
  const std::string text =
      "Angela Merkel said Ann met Bob Smith in New York.\n"
      "NASA headquarters and McDonald and Müller, Acme Corp in Zürich!\n"
      "12345 --- 678\n";
  auto got = model->recognize(text);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(show(*got, text), (std::vector<std::string>{"PERSON Angela Merkel", "PERSON Ann", "PERSON Bob Smith",
                                                        "LOCATION New York", "PERSON Müller", "ORG Acme Corp",
                                                        "LOCATION Zürich"}));
  const float p = 1.0f / (1.0f + 8.0f * std::exp(-8.0f));
  for (const Entity& e : *got) EXPECT_NEAR(e.score, p, 1e-5);
}

TEST_F(ModelTest, TheSameTextTwiceRunsTheModelOnce) {
  auto model = testing::load_model("good");
  const std::string text = "Ann met Bob.\nBob met Ann in Paris.\n";
  auto first = model->recognize(text);
  ASSERT_TRUE(first);
  const auto runs = model->runs();
  EXPECT_EQ(runs, 1u);
  auto second = model->recognize(text);
  ASSERT_TRUE(second);
  EXPECT_EQ(model->runs(), runs);
  EXPECT_EQ(show(*second, text), show(*first, text));
  // a line moved elsewhere reuses its entry, at its new offsets
  const std::string moved = "Paris is a word.\nBob met Ann in Paris.\n";
  auto third = model->recognize(moved);
  ASSERT_TRUE(third);
  EXPECT_EQ(model->runs(), runs + 1);  // only the new first line ran
  EXPECT_EQ(show(*third, moved),
            (std::vector<std::string>{"LOCATION Paris", "PERSON Bob", "PERSON Ann", "LOCATION Paris"}));
  EXPECT_EQ((*third)[1].start, moved.find("Bob"));
  // a line repeated within one text runs once
  const std::string twice = "Ann and Acme Corp.\nAnn and Acme Corp.\n";
  ASSERT_TRUE(model->recognize(twice));
  EXPECT_EQ(model->runs(), runs + 2);
}

TEST_F(ModelTest, TextsWithoutLettersNeverReachTheModel) {
  auto model = testing::load_model("good");
  for (const char* t : {"", "12 34\n", "--- !!! ...\n\n", "\u00a0\t"}) {
    auto got = model->recognize(t);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
  }
  EXPECT_EQ(model->runs(), 0u);
  EXPECT_EQ(model->cached(), 0u);
}

// 300 distinct lines of 38 words, 40 tokens with [CLS] and [SEP]
std::string lines_of_40_tokens(std::size_t n) {
  const char* words[] = {"the", "a", "met", "in", "and", "is", "at", "said"};
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t k = i;
    for (int w = 0; w < 38; ++w) {
      text += words[k % 8];
      k /= 8;
      text += w == 37 ? "\n" : " ";
    }
  }
  return text;
}

TEST_F(ModelTest, BatchesSimilarLengthsWithinTheTokenBound) {
  auto model = testing::load_model("no_type_ids");
  auto got = model->recognize(lines_of_40_tokens(300));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(model->runs(), 2u);  // 204 rows, then 96
  EXPECT_EQ(model->cached(), 300u);
}

TEST_F(ModelTest, LongPiecesAreCutIntoChunksTheModelAccepts) {
  auto model = testing::load_model("short");  // at most 16 tokens
  std::string text;
  for (int i = 0; i < 6; ++i) text += "Ann met Bob in Paris and the word x. ";
  std::vector<Chunk> chunks;
  model->push_chunk(text, 0, text.size(), chunks);
  ASSERT_GT(chunks.size(), 1u);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_LE(chunks[i].encoding.size(), 16u);
    if (i > 0) {
      EXPECT_GT(chunks[i].start, chunks[i - 1].start);
    }
  }
  auto got = model->recognize(text);
  ASSERT_TRUE(got);
  std::vector<std::string> want;
  for (int i = 0; i < 6; ++i) {
    want.insert(want.end(), {"PERSON Ann", "PERSON Bob", "LOCATION Paris"});
  }
  auto shown = show(*got, text);
  std::sort(shown.begin(), shown.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(shown, want);
  for (const Entity& e : *got) EXPECT_EQ(text.substr(e.start, 1).find_first_of("ABP"), 0u);
}

TEST_F(ModelTest, ManyThreadsAtOnceGetTheSameAnswers) {
  auto model = testing::load_model("good");
  std::vector<std::string> texts;
  for (int i = 0; i < 8; ++i) {
    texts.push_back("Ann met Bob Smith " + std::to_string(i) + " times in Paris.\nAcme Corp hired Angela Merkel.\n");
  }
  std::vector<std::vector<std::string>> got(16);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        const std::string& text = texts[(t + round) % texts.size()];
        auto r = model->recognize(text);
        if (r) got[t] = show(*r, text);
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::vector<std::string> want{"PERSON Ann", "PERSON Bob Smith", "LOCATION Paris", "ORG Acme Corp",
                                      "PERSON Angela Merkel"};
  for (const auto& g : got) EXPECT_EQ(g, want);
}

TEST_F(ModelTest, AnOutputThatDisagreesWithTheLabelsFailsEveryCall) {
  auto model = testing::load_model("wrong_labels");
  for (int i = 0; i < 2; ++i) {
    auto got = model->recognize("Ann met Bob.");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "model output shape [1, 6, 7] does not match 9 labels");
  }
  EXPECT_EQ(model->cached(), 0u);
}

TEST_F(ModelTest, AMegabyteWithoutWhiteSpaceGivesABoundedResult) {
  auto model = testing::load_model("good");
  std::string text;
  const char* parts[] = {"Ann.", "xx-", "Bob,", "Paris!", "q"};
  for (std::size_t i = 0; text.size() < (1u << 20); ++i) text += parts[(i * 7 + i / 5) % 5];
  const auto t0 = std::chrono::steady_clock::now();
  auto got = model->recognize(text);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_LE(got->size(), text.size() / 3);
  for (const Entity& e : *got) {
    ASSERT_LE(e.end, text.size());
    ASSERT_LT(e.start, e.end);
  }
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 60);
  // one word of a megabyte
  std::string word(1u << 20, 'a');
  auto one = model->recognize(word);
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->empty());
}

}  // namespace
}  // namespace kelp_ner::model
