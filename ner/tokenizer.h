#pragma once
// The tokeniser of the name-detection model, read from its tokenizer.json: exactly the parts a
// BERT-style WordPiece model uses (added tokens taken out of the text first, the BERT normaliser,
// the BERT pre-tokeniser, WordPiece, and a template or BERT post-processor that adds the special
// tokens). Any other model, normaliser, pre-tokeniser or post-processor is refused when the file
// is read. Token offsets are byte offsets into the text given, also where the normaliser changed
// the text, so a token always maps back to whole characters of the original.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"

namespace kelp_ner {

// One tokenised text; all vectors have one entry per token.
struct Encoding {
  std::vector<std::int64_t> ids;
  std::vector<std::size_t> starts;  // byte offsets into the text, end exclusive; 0 and 0 for added
  std::vector<std::size_t> ends;    // special tokens
  std::vector<std::int32_t> words;  // index of the word the token belongs to; -1 for none
  std::vector<std::uint8_t> special;  // 1 for the special tokens the post-processor added
  std::size_t size() const { return ids.size(); }
};

class Tokenizer {
 public:
  // Reads tokenizer.json text. Its own truncation and padding settings are ignored: callers cut
  // texts themselves. Errors name the member at fault ("model.type: ...").
  static kelp::expected<Tokenizer, std::string> parse(std::string_view json);

  // Never fails: a word WordPiece cannot spell becomes the unknown token. Ill-formed UTF-8 is
  // read as U+FFFD per bad byte, which the BERT normaliser drops.
  Encoding encode(std::string_view text, bool add_special_tokens) const;
  void encode(std::string_view text, bool add_special_tokens, Encoding& out) const;

  // The id of a token of the vocabulary or of the added tokens.
  std::optional<std::int64_t> token_id(std::string_view token) const;

  struct Impl;

 private:
  explicit Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace kelp_ner
