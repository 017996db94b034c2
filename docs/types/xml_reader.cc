#include "docs/types/xml_reader.h"

#include <cstring>

#include "text/unicode.h"

namespace kelp_docs::types::xml {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Characters that cannot be part of a reference's name: where one of them comes before the ";",
// the "&" starts no reference.
bool ends_reference(char c) { return is_space(c) || c == '&' || c == '<' || c == '>' || c == '"' || c == '\''; }

constexpr std::size_t kLongestReference = 64;

enum class Ref { Char, None, NotAReference };

// The reference whose name starts at `raw[at]` (just past the "&"). Char: `c` holds the character
// and `end` the position after the ";". None: a reference that resolves to nothing (another
// entity, or a character reference that does not decode). NotAReference: no ";" follows.
Ref reference(std::string_view raw, std::size_t at, char32_t& c, std::size_t& end) {
  std::size_t semi = at;
  const std::size_t limit = std::min(raw.size(), at + kLongestReference);
  while (semi < limit && raw[semi] != ';' && !ends_reference(raw[semi])) ++semi;
  if (semi >= limit || raw[semi] != ';' || semi == at) return Ref::NotAReference;
  end = semi + 1;
  const std::string_view name = raw.substr(at, semi - at);
  if (name[0] == '#') {
    const bool hex = name.size() > 1 && name[1] == 'x';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 8) return Ref::None;
    std::uint32_t v = 0;
    for (char d : digits) {
      int n;
      if (d >= '0' && d <= '9') n = d - '0';
      else if (hex && d >= 'a' && d <= 'f') n = d - 'a' + 10;
      else if (hex && d >= 'A' && d <= 'F') n = d - 'A' + 10;
      else return Ref::None;
      v = v * (hex ? 16 : 10) + static_cast<std::uint32_t>(n);
    }
    if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return Ref::None;
    c = v;
    return Ref::Char;
  }
  struct Predefined {
    std::string_view name;
    char32_t c;
  };
  static constexpr Predefined kPredefined[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
  for (const Predefined& p : kPredefined)
    if (name == p.name) {
      c = p.c;
      return Ref::Char;
    }
  return Ref::None;
}

bool needs_work(std::string_view raw) {
  for (char c : raw)
    if (c == '&' || c == '\r') return true;
  return false;
}

}  // namespace

void append_text(std::string_view raw, std::string& out) {
  for (std::size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    if (c == '\r') {
      out.push_back('\n');
      i += (i + 1 < raw.size() && raw[i + 1] == '\n') ? 2 : 1;
    } else if (c == '&') {
      char32_t ch = 0;
      std::size_t end = 0;
      switch (reference(raw, i + 1, ch, end)) {
        case Ref::Char: kelp_text::unicode::append_utf8(out, ch); i = end; break;
        case Ref::None: i = end; break;
        case Ref::NotAReference: out.push_back('&'); ++i; break;
      }
    } else {
      out.push_back(c);
      ++i;
    }
  }
}

Token Reader::next() {
  for (;;) {
    if (failed_) return Token::Error;
    if (at_ >= doc_.size()) return Token::Eof;
    if (doc_[at_] == '<') {
      if (std::optional<Token> t = markup()) return *t;
      continue;  // a comment, a processing instruction or a declaration
    }
    const void* lt = std::memchr(doc_.data() + at_, '<', doc_.size() - at_);
    const std::size_t end = lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - doc_.data()) : doc_.size();
    const std::string_view raw = doc_.substr(at_, end - at_);
    at_ = end;
    if (!needs_work(raw)) {
      text_ = raw;
    } else {
      scratch_.clear();
      append_text(raw, scratch_);
      text_ = scratch_;
    }
    return Token::Text;
  }
}

std::optional<Token> Reader::markup() {
  const std::string_view rest = doc_.substr(at_);
  auto skip_past = [&](std::string_view from, std::string_view close) -> std::optional<Token> {
    const std::size_t end = rest.find(close, from.size());
    if (end == std::string_view::npos) return fail();
    at_ += end + close.size();
    return std::nullopt;
  };
  if (rest.starts_with("<?")) return skip_past("<?", "?>");
  if (rest.starts_with("<!--")) return skip_past("<!--", "-->");
  if (rest.starts_with("<![CDATA[")) {
    const std::size_t end = rest.find("]]>", 9);
    if (end == std::string_view::npos) return fail();
    text_ = rest.substr(9, end - 9);
    at_ += end + 3;
    return Token::Text;
  }
  if (rest.starts_with("<!")) {
    // A document type declaration: skipped with its internal subset, whose declarations are never
    // read (so no entity is ever defined).
    if (rest.size() < 9 || (rest.compare(2, 7, "DOCTYPE") != 0 && rest.compare(2, 7, "doctype") != 0)) return fail();
    int brackets = 0;
    for (std::size_t i = 9; i < rest.size(); ++i) {
      const char c = rest[i];
      if (c == '"' || c == '\'') {
        const std::size_t close = rest.find(c, i + 1);
        if (close == std::string_view::npos) return fail();
        i = close;
      } else if (c == '<' && rest.compare(i, 4, "<!--") == 0) {
        const std::size_t close = rest.find("-->", i + 4);
        if (close == std::string_view::npos) return fail();
        i = close + 2;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        --brackets;
      } else if (c == '>' && brackets <= 0) {
        at_ += i + 1;
        return std::nullopt;
      }
    }
    return fail();
  }
  if (rest.starts_with("</")) {
    const std::size_t close = rest.find('>', 2);
    if (close == std::string_view::npos) return fail();
    std::string_view name = rest.substr(2, close - 2);
    while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
    if (name.empty() || open_.empty() || open_.back() != name) return fail();
    open_.pop_back();
    name_ = name;
    at_ += close + 1;
    return Token::End;
  }
  return tag(at_);
}

Token Reader::tag(std::size_t start) {
  // The tag ends at the first ">" outside a quoted attribute value.
  std::size_t i = start + 1;
  const std::size_t n = doc_.size();
  std::size_t name_end = i;
  while (name_end < n && !is_space(doc_[name_end]) && doc_[name_end] != '>' && doc_[name_end] != '/') ++name_end;
  if (name_end == i) return fail();
  for (i = name_end; i < n && doc_[i] != '>'; ++i) {
    if (doc_[i] == '"' || doc_[i] == '\'') {
      const void* close = std::memchr(doc_.data() + i + 1, doc_[i], n - i - 1);
      if (!close) return fail();
      i = static_cast<std::size_t>(static_cast<const char*>(close) - doc_.data());
    }
  }
  if (i >= n) return fail();
  const bool empty = doc_[i - 1] == '/' && i - 1 >= name_end;
  name_ = doc_.substr(start + 1, name_end - start - 1);
  attrs_ = doc_.substr(name_end, (empty ? i - 1 : i) - name_end);
  at_ = i + 1;
  if (empty) return Token::Empty;
  if (open_.size() >= kMaxDepth) {
    too_deep_ = true;
    return fail();
  }
  open_.push_back(name_);
  return Token::Start;
}

bool Attributes::next(std::string_view& name, std::string_view& value) {
  const std::size_t n = raw_.size();
  while (at_ < n) {
    while (at_ < n && is_space(raw_[at_])) ++at_;
    if (at_ >= n) return false;
    const std::size_t key = at_;
    while (at_ < n && !is_space(raw_[at_]) && raw_[at_] != '=') ++at_;
    const std::string_view k = raw_.substr(key, at_ - key);
    while (at_ < n && is_space(raw_[at_])) ++at_;
    if (at_ >= n || raw_[at_] != '=' || k.empty()) {
      if (at_ < n && raw_[at_] == '=') ++at_;  // "=" without a name: pass over it
      continue;                                // a name without a value: malformed, passed over
    }
    ++at_;
    while (at_ < n && is_space(raw_[at_])) ++at_;
    if (at_ >= n || (raw_[at_] != '"' && raw_[at_] != '\'')) {
      while (at_ < n && !is_space(raw_[at_])) ++at_;  // an unquoted value: malformed, passed over
      continue;
    }
    const char quote = raw_[at_];
    const std::size_t close = raw_.find(quote, at_ + 1);
    if (close == std::string_view::npos) return false;
    const std::string_view raw = raw_.substr(at_ + 1, close - at_ - 1);
    at_ = close + 1;
    name = k;
    bool plain = true;
    for (char c : raw) plain = plain && c != '&' && c != '\r' && c != '\n' && c != '\t';
    if (plain) {
      value = raw;
      return true;
    }
    value_.clear();
    for (std::size_t i = 0; i < raw.size();) {
      const char c = raw[i];
      if (c == '\r') {
        value_.push_back(' ');
        i += (i + 1 < raw.size() && raw[i + 1] == '\n') ? 2 : 1;
      } else if (c == '\n' || c == '\t') {
        value_.push_back(' ');
        ++i;
      } else if (c == '&') {
        char32_t ch = 0;
        std::size_t end = 0;
        const Ref r = reference(raw, i + 1, ch, end);
        if (r == Ref::None) {
          value_.clear();  // cannot be normalised: the value is empty
          break;
        }
        if (r == Ref::Char) {
          kelp_text::unicode::append_utf8(value_, ch);
          i = end;
        } else {
          value_.push_back('&');
          ++i;
        }
      } else {
        value_.push_back(c);
        ++i;
      }
    }
    value = value_;
    return true;
  }
  return false;
}

}  // namespace kelp_docs::types::xml
