#pragma once
// A small XML pull parser for the parts of Office packages. It never expands an entity: character
// references and the five predefined entities are resolved, every other reference is dropped, and
// a document type declaration is skipped unread, so a part cannot make us fetch or build anything.
// Strictness: end tags must match their start tags, and markup must be closed; names are not
// checked further and attributes are read leniently (a malformed one is passed over).
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelp_docs::types::xml {

// At most this many elements open at once: a part of nested tags a few bytes each would otherwise
// cost its reader memory many times its size (a workbook part of 50 KB compressed opened millions).
inline constexpr std::size_t kMaxDepth = 256;

enum class Token : std::uint8_t {
  Start,  // a start tag
  Empty,  // an empty-element tag ("<w:tab/>"), which opens nothing
  End,    // an end tag matching the innermost open start tag
  Text,   // character data (line ends normalised, references resolved) or a CDATA section as it is
  Eof,    // the end of the input; elements may still be open (see `depth`)
  Error,  // malformed markup; every further call answers Error again
};

// Borrows the document, which must outlive it. Comments, processing instructions, the XML
// declaration and the document type declaration produce no tokens.
class Reader {
 public:
  explicit Reader(std::string_view doc) : doc_(doc) {}
  // The document is borrowed: a temporary would be gone before the first token.
  template <class S>
    requires std::same_as<S, std::string>
  explicit Reader(S&&) = delete;

  Token next();

  // Start, Empty, End: the qualified name as written ("w:p").
  std::string_view name() const { return name_; }
  // Start, Empty: the attribute text of the tag, for `Attributes`.
  std::string_view attributes() const { return attrs_; }
  // Text: the characters; valid until the next call.
  std::string_view text() const { return text_; }
  // Elements started and not yet ended.
  std::size_t depth() const { return open_.size(); }
  // Whether the Error was a start tag past kMaxDepth open elements.
  bool too_deep() const { return too_deep_; }

 private:
  Token fail() {
    failed_ = true;
    return Token::Error;
  }
  std::optional<Token> markup();  // none: markup that makes no token
  Token tag(std::size_t start);

  std::string_view doc_;
  std::size_t at_ = 0;
  bool failed_ = false;
  bool too_deep_ = false;
  std::string_view name_, attrs_, text_;
  std::vector<std::string_view> open_;
  std::string scratch_;
};

// Walks the attributes of one tag. A value is normalised as XML normalises CDATA attributes:
// each line end, tab and line feed becomes a space, references are resolved; a value that holds
// any other reference (or a character reference that decodes to nothing) becomes empty.
class Attributes {
 public:
  explicit Attributes(std::string_view raw) : raw_(raw) {}
  // False at the end; `value` is valid until the next call.
  bool next(std::string_view& name, std::string_view& value);

 private:
  std::string_view raw_;
  std::size_t at_ = 0;
  std::string value_;
};

// Appends character data with XML's line-end handling (CR LF and a lone CR become LF) and its
// references resolved: character references and the five predefined entities; any other
// reference adds nothing. An "&" that starts no reference stays as it is.
void append_text(std::string_view raw, std::string& out);

}  // namespace kelp_docs::types::xml
