#pragma once
// The placeholder template ("[{TYPE}_{N}]"): writing placeholders and finding them again, exactly
// (strict) or as a model may have written them back (tolerant: other case, spaces, Markdown
// escapes, missing brackets).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kind.h"
#include "text/regex.h"
#include "platform/expected.h"

namespace kelp_engine {

// Numbers in placeholders have one to nine digits; no counter is taken past this.
inline constexpr std::uint64_t kMaxPlaceholderNumber = 999'999'999;

struct Seg {
  enum class Type : std::uint8_t { lit, type, n };
  Type type;
  std::string text;  // lit only
};

// One placeholder found by the strict matcher; `kind` views the searched text.
struct Token {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string_view kind;
  std::uint64_t n = 0;
};

// One placeholder found by the tolerant matcher.
struct FuzzyToken {
  std::string kind;  // backslashes removed, ASCII upper-cased; a valid kind name
  std::size_t start = 0;
  std::size_t end = 0;
  std::uint64_t n = 0;
  bool exact = false;   // the match equals format(kind, n) byte for byte
  bool closed = false;  // the closing literal is part of the match
};

class PlaceholderFormat {
 public:
  // The error text is one of the template checks' messages or the regex engine's message.
  [[nodiscard]] static kelp::expected<PlaceholderFormat, std::string> parse(std::string_view tmpl);

  std::string format(const EntityKind& kind, std::uint64_t n) const { return format(kind.name(), n); }
  std::string format(std::string_view kind, std::uint64_t n) const;

  // Every strict placeholder, left to right, not overlapping.
  std::vector<Token> tokens(std::string_view text) const;
  // Calls fn(Token) for each strict placeholder; no allocation. fn returns false to stop.
  template <class Fn>
  void each_token(std::string_view text, Fn&& fn) const;

  // Tolerant matches; `before` is the character just before `text` in the larger text, if any.
  std::vector<FuzzyToken> fuzzy_tokens_after(std::optional<char32_t> before, std::string_view text) const;

  // Streamed text: how much of the end of a text received so far must wait for the next piece
  // because it may still grow into a placeholder.
  // Whether `tail` is the beginning of a placeholder that is not complete yet (strict form).
  bool could_complete(std::string_view tail) const;
  // Where the part to hold back begins (a character boundary); text.size() when nothing is held.
  // Looks at the last max_len() bytes only.
  std::size_t hold_from(std::string_view text) const;
  // The same for tolerant restoration (altered and bare placeholders); looks at the last
  // fuzzy_max_len() + 1 bytes only.
  std::size_t hold_from_fuzzy(std::string_view text) const;

  const std::string& templ() const { return template_; }
  const std::vector<Seg>& segs() const { return segs_; }
  const std::string& open() const { return open_; }
  const std::string& close() const { return close_; }
  const std::u32string& middle() const { return middle_; }
  std::size_t max_len() const { return max_len_; }
  // The longest text one tolerant match can take (its runs of spaces and tabs are bounded).
  std::size_t fuzzy_max_len() const { return fuzzy_max_len_; }
  bool type_first() const { return type_first_; }
  const kelp_text::Regex& strict() const { return strict_; }
  const kelp_text::Regex& fuzzy() const { return fuzzy_; }

 private:
  PlaceholderFormat(kelp_text::Regex strict, kelp_text::Regex fuzzy)
      : strict_(std::move(strict)), fuzzy_(std::move(fuzzy)) {}
  bool token_at(std::string_view text, const kelp_text::RegexMatch& m, Token& t) const;
  // Whether the text that follows a tolerant placeholder lacking its closing literal may still
  // grow into that literal (nothing but spaces, tabs and a beginning of it, Markdown escapes
  // allowed).
  bool could_close(std::string_view rest) const;

  std::string template_;
  std::vector<Seg> segs_;
  std::string open_, close_;
  std::u32string middle_;
  std::size_t max_len_ = 0;
  std::size_t fuzzy_max_len_ = 0;
  bool type_first_ = true;
  int strict_t_ = 0, strict_n_ = 0;
  int fuzzy_t_ = 0, fuzzy_n_ = 0, fuzzy_o_ = 0, fuzzy_c_ = 0;
  kelp_text::Regex strict_;
  kelp_text::Regex fuzzy_;
};

// The tolerant pattern of a segment list (used by parse).
std::string fuzzy_pattern(const std::vector<Seg>& segs);

template <class Fn>
void PlaceholderFormat::each_token(std::string_view text, Fn&& fn) const {
  // Every strict placeholder begins with the opening literal, byte for byte: most texts hold none
  // and are passed over without starting a search.
  if (text.find(open_) == std::string_view::npos) return;
  strict_.for_each(text, [&](const kelp_text::RegexMatch& m) {
    Token t;
    if (!token_at(text, m, t)) return true;
    return static_cast<bool>(fn(t));
  });
}

}  // namespace kelp_engine
