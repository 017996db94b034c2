#pragma once
// Plain text, data and source files: the file's own text, decoded from whatever encoding it is in,
// and refused when it is binary rather than text. Nothing is added around the text.
#include <string>
#include <string_view>

#include "docs/handler.h"

namespace kelp_docs::types::text {

// Decodes a file into UTF-8: after a byte-order mark by the mark's encoding; valid UTF-8 as it
// stands; otherwise, unless a zero byte shows it is binary, by the encoding the detector guesses.
// NotText when the decoded text holds U+0000 or more than one control character in a hundred.
kelp::expected<std::string, DocError> decode(std::string_view bytes);

// Stateless; safe to share between threads.
class TextReader final : public DocumentReader {
 public:
  // TooLarge over `max_bytes`; otherwise the decoded text as `TextForm::Plain`, one page.
  ReadResult read(std::string_view bytes, const Limits& limits) const override;
};

// One of the three text types ("text", "data", "code"): found by name only, never cached.
class TextType final : public handler::FileType {
 public:
  TextType(const Format& format, handler::Group group) : format_(format), group_(group) {}

  const Format& format() const override { return format_; }
  handler::Group group() const override { return group_; }
  bool default_enabled() const override { return true; }
  bool sniff(std::string_view) const override { return false; }
  handler::Status status() const override { return handler::Status::ready(); }
  bool cached() const override { return false; }
  ReadResult read(std::string_view bytes, const Limits& limits) const override {
    return TextReader().read(bytes, limits);
  }

 private:
  const Format& format_;
  handler::Group group_;
};

}  // namespace kelp_docs::types::text
