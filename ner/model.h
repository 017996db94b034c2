#pragma once
// The loaded name-detection model: tokeniser, inference session, output labels, longest input
// and a result cache. It is the engine's name recogniser: a text is cut into lines and pieces of
// at most 1,200 bytes, each piece with a letter is looked up in the cache by its SHA-256, and only
// the pieces never seen run through the model, in batches of similar length. Shared by reference
// count and called from many threads at once.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kind.h"
#include "ner/decode.h"
#include "ner/error.h"
#include "ner/label.h"
#include "ner/tokenizer.h"
#include "platform/expected.h"

namespace kelp_ner::model {

inline constexpr std::size_t kMaxSequence = 512;    // longest token sequence fed to the model
inline constexpr std::size_t kPieceBytes = 1200;    // longest piece of text looked up and cached
inline constexpr std::size_t kBatchTokens = 8192;   // rows x sequence length of one run, at most
inline constexpr std::size_t kCacheEntries = 8192;  // pieces whose entities are kept

using CacheKey = std::array<std::uint8_t, 32>;

// What the model folder's config.json gives: one label per output class and the longest token
// sequence to feed (its "max_position_embeddings", at most 512; 512 when missing).
struct ModelConfig {
  std::vector<Label> labels;
  std::size_t max_sequence = kMaxSequence;
};
// Errors are `NerError::model` with a text that starts with "config.json".
kelp::expected<ModelConfig, NerError> read_config(std::string_view json);

// The rows of each batch, for chunks of these token counts in the order they run (ascending): a
// batch takes chunks while its rows times the newest chunk's count (at least 1) stay within
// kBatchTokens; its first chunk always goes in.
std::vector<std::size_t> plan_batches(std::span<const std::size_t> token_counts);

class NerModel final : public kelp_engine::EntityRecognizer {
 public:
  // Loads config.json, tokenizer.json and model.onnx of the folder; the runtime must be bound
  // (init_runtime). Every error is `NerError::model` naming the file first.
  static kelp::expected<std::shared_ptr<NerModel>, NerError> load(const std::filesystem::path& folder);
  ~NerModel() override;

  // Person, organisation and location names with byte ranges into `text`, piece by piece in
  // text order. A failure ends the whole call; what it had inferred is not cached.
  kelp::expected<std::vector<kelp_engine::Entity>, kelp_engine::RecognizerError> recognize(
      std::string_view text) const override;

  // Tokenises text[start, end) into chunks of at most the longest sequence, cutting at about
  // three quarters of the length, recursively; nothing for a stretch without a letter.
  void push_chunk(std::string_view text, std::size_t start, std::size_t end, std::vector<Chunk>& chunks) const;

  static CacheKey cache_key(std::string_view piece);

  const std::vector<Label>& labels() const;
  std::size_t max_sequence() const;
  std::int64_t pad_id() const;
  bool takes_token_types() const;
  // Model runs so far (one per batch) and pieces in the cache: for tests and measurements.
  std::uint64_t runs() const { return runs_.load(std::memory_order_relaxed); }
  std::size_t cached() const;

  struct State;

 private:
  explicit NerModel(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
  mutable std::atomic<std::uint64_t> runs_{0};
};

}  // namespace kelp_ner::model
