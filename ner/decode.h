#pragma once
// From the model's scores to names: word-level decoding of one chunk's token scores into
// entities, and the plausibility filter that trims and drops unlikely names.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/kind.h"
#include "ner/label.h"
#include "ner/tokenizer.h"

namespace kelp_ner::model {

// A tokenised stretch of a piece of text; token offsets are relative to the chunk's own text,
// which begins at `start` in the whole text.
struct Chunk {
  Encoding encoding;
  std::size_t start = 0;
};

// Entities of one chunk, offsets relative to the chunk, in text order. `scores` holds the
// chunk's row of the model output: `columns` tokens of `labels.size()` scores each, token-major;
// tokens at or past `columns` have no scores and are skipped, as are special tokens and tokens of
// no word. A word takes the class of its first token (the largest score, the first of equals) and
// the softmax probability of that class as its confidence; consecutive words of one kind join
// unless a word's label begins a new entity; an entity's score is the mean of its words'.
std::vector<kelp_engine::Entity> decode(const Chunk& chunk, std::span<const float> scores, std::size_t columns,
                                        std::span<const Label> labels);

// The entity moved to offsets into the whole `text` (by `piece_start`), with trailing lower-case
// words and white space cut off, or nothing when what remains is empty or a single word that looks
// like an identifier or an acronym ("getValue", "McDonald", "NASA", "R2D2").
std::optional<kelp_engine::Entity> plausible_name(const kelp_engine::Entity& entity, std::string_view text,
                                                  std::size_t piece_start);

}  // namespace kelp_ner::model
