#include "engine/placeholder.h"

#include <charconv>
#include <cstring>

#include "text/unicode.h"

namespace kelp_engine {

namespace unicode = kelp_text::unicode;
using kelp_text::Regex;
using kelp_text::RegexMatch;
using kelp_text::RegexOptions;
using kelp_text::regex_escape;

namespace {

constexpr std::string_view kType = "{TYPE}";
constexpr std::string_view kN = "{N}";

std::vector<Seg> cut(std::string_view t) {
  std::vector<Seg> segs;
  while (!t.empty()) {
    if (t.starts_with(kType)) {
      segs.push_back({Seg::Type::type, {}});
      t.remove_prefix(kType.size());
    } else if (t.starts_with(kN)) {
      segs.push_back({Seg::Type::n, {}});
      t.remove_prefix(kN.size());
    } else {
      const std::size_t a = t.find(kType), b = t.find(kN);
      const std::size_t end = std::min(a, b);
      const std::size_t len = end == std::string_view::npos ? t.size() : end;
      segs.push_back({Seg::Type::lit, std::string(t.substr(0, len))});
      t.remove_prefix(len);
    }
  }
  return segs;
}

// The spaces and tabs the tolerant pattern takes in one run (after the opening literal, around a
// separator, before the closing literal). Models write one space there, if any; a bound keeps
// every tolerant match short enough for a stream to hold it whole (fuzzy_max_len).
constexpr std::size_t kLooseSpaces = 4;
// Characters of a kind after its first, as the tolerant pattern takes them (each "_" possibly
// escaped).
constexpr std::size_t kLooseKindRest = 40;

// Each character optionally preceded by one backslash, as Markdown escaping leaves it.
std::string loose_literal(std::string_view lit) {
  std::string out;
  std::size_t i = 0;
  while (i < lit.size()) {
    std::size_t n = 0;
    unicode::decode_at(lit, i, &n);
    out += "\\\\?";
    out += regex_escape(lit.substr(i, n));
    i += n;
  }
  return out;
}

std::uint64_t parse_number(std::string_view digits) {
  std::uint64_t v = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return v;
}

}  // namespace

std::string fuzzy_pattern(const std::vector<Seg>& segs) {
  std::string p;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const Seg& s = segs[i];
    switch (s.type) {
      case Seg::Type::type: {
        const std::string rest = "{0," + std::to_string(kLooseKindRest) + "}";
        // Lazy when the number follows, so the separator is found. When the kind is the last
        // field only the optional closing literal follows it, and a lazy kind would stop after
        // one letter: there it takes as much as it can.
        p += i + 2 < segs.size() && segs[i + 2].type == Seg::Type::n
                 ? "(?P<t>[A-Za-z](?:[A-Za-z0-9]|\\\\?_)" + rest + "?)"
                 : "(?P<t>[A-Za-z](?:[A-Za-z0-9]|\\\\?_)" + rest + ")";
        break;
      }
      case Seg::Type::n:
        p += "(?P<n>[0-9]{1,9})";
        break;
      case Seg::Type::lit: {
        const std::string n = std::to_string(kLooseSpaces);
        const std::string spaces = "[ \\t]{0," + n + "}";
        if (i == 0) {
          p += "(?P<o>" + loose_literal(s.text) + spaces + ")?";
        } else if (i + 1 == segs.size()) {
          p += "(?P<c>" + spaces + loose_literal(s.text) + ")?";
        } else {
          p += "(?:" + spaces + loose_literal(s.text) + spaces + "|[ \\t]{1," + n + "}|" + spaces + "-" + spaces + ")";
        }
        break;
      }
    }
  }
  return p;
}

kelp::expected<PlaceholderFormat, std::string> PlaceholderFormat::parse(std::string_view tmpl) {
  std::vector<Seg> segs = cut(tmpl);
  int types = 0, ns = 0;
  for (const Seg& s : segs) {
    types += s.type == Seg::Type::type;
    ns += s.type == Seg::Type::n;
  }
  if (types != 1 || ns != 1) return kelp::make_unexpected(std::string("the format must contain {TYPE} and {N} exactly once"));
  if (segs.front().type != Seg::Type::lit || segs.back().type != Seg::Type::lit) {
    return kelp::make_unexpected(std::string("the format must start and end with literal text, such as [ and ]"));
  }
  const char32_t first = unicode::decode_at(segs.front().text, 0);
  if (unicode::is_word(first)) {
    return kelp::make_unexpected(std::string("the format must start with a symbol, not a letter, digit or _"));
  }
  for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
    if (segs[i].type != Seg::Type::lit && segs[i + 1].type != Seg::Type::lit) {
      return kelp::make_unexpected(std::string("{TYPE} and {N} must be separated by literal text, such as _"));
    }
  }
  // After the checks the segments are exactly: lit, field, lit, field, lit.
  std::string strict;
  std::size_t lit_bytes = 0;
  for (const Seg& s : segs) {
    switch (s.type) {
      case Seg::Type::lit: strict += regex_escape(s.text); lit_bytes += s.text.size(); break;
      case Seg::Type::type: strict += "(?P<t>[A-Z][A-Z0-9_]{0,31}?)"; break;
      case Seg::Type::n: strict += "(?P<n>[0-9]{1,9})"; break;
    }
  }
  RegexOptions opts;  // case-sensitive, Unicode-aware, unanchored
  auto sre = Regex::compile(strict, opts);
  if (!sre) return kelp::make_unexpected(sre.error());
  auto fre = Regex::compile(fuzzy_pattern(segs), opts);
  if (!fre) return kelp::make_unexpected(fre.error());

  PlaceholderFormat f(std::move(*sre), std::move(*fre));
  f.template_ = std::string(tmpl);
  f.open_ = segs.front().text;
  f.close_ = segs.back().text;
  for (std::size_t i = 1; i + 1 < segs.size(); ++i) {
    if (segs[i].type != Seg::Type::lit) continue;
    std::size_t at = 0;
    while (at < segs[i].text.size()) {
      std::size_t n = 0;
      f.middle_.push_back(unicode::decode_at(segs[i].text, at, &n));
      at += n;
    }
  }
  f.max_len_ = lit_bytes + 41;
  // The longest text the tolerant pattern takes: each literal with a backslash before every
  // character (at most twice its bytes) and its runs of spaces, the kind with every "_" escaped,
  // nine digits.
  f.fuzzy_max_len_ = 2 * lit_bytes + (1 + 2 * kLooseKindRest) + 9 + 4 * kLooseSpaces;
  f.type_first_ = segs[1].type == Seg::Type::type;
  f.segs_ = std::move(segs);
  f.strict_t_ = f.strict_.group_index("t");
  f.strict_n_ = f.strict_.group_index("n");
  f.fuzzy_t_ = f.fuzzy_.group_index("t");
  f.fuzzy_n_ = f.fuzzy_.group_index("n");
  f.fuzzy_o_ = f.fuzzy_.group_index("o");
  f.fuzzy_c_ = f.fuzzy_.group_index("c");
  return f;
}

std::string PlaceholderFormat::format(std::string_view kind, std::uint64_t n) const {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  // Sized exactly: most placeholders fit inside the string itself and need no allocation.
  std::size_t size = 0;
  for (const Seg& s : segs_) {
    switch (s.type) {
      case Seg::Type::lit: size += s.text.size(); break;
      case Seg::Type::type: size += kind.size(); break;
      case Seg::Type::n: size += static_cast<std::size_t>(end - digits); break;
    }
  }
  std::string out;
  out.reserve(size);
  for (const Seg& s : segs_) {
    switch (s.type) {
      case Seg::Type::lit: out += s.text; break;
      case Seg::Type::type: out += kind; break;
      case Seg::Type::n: out.append(digits, end); break;
    }
  }
  return out;
}

bool PlaceholderFormat::token_at(std::string_view text, const RegexMatch& m, Token& t) const {
  t.start = m.start();
  t.end = m.end();
  t.kind = m.group(text, strict_t_);
  t.n = parse_number(m.group(text, strict_n_));
  return true;
}

std::vector<Token> PlaceholderFormat::tokens(std::string_view text) const {
  std::vector<Token> out;
  each_token(text, [&](const Token& t) {
    out.push_back(t);
    return true;
  });
  return out;
}

std::vector<FuzzyToken> PlaceholderFormat::fuzzy_tokens_after(std::optional<char32_t> before, std::string_view text) const {
  std::vector<FuzzyToken> out;
  RegexMatch m;
  std::size_t at = 0;
  while (at <= text.size()) {
    if (fuzzy_.find(text, at, m) != Regex::Find::match) break;
    const std::size_t ms = m.start(), me = m.end();
    // resume after this match whether it is kept or dropped
    at = me > ms ? me : me + 1;
    const std::size_t n_end = m.end(fuzzy_n_);
    if (n_end < text.size() && text[n_end] >= '0' && text[n_end] <= '9') continue;
    std::string kind;
    for (char c : m.group(text, fuzzy_t_)) {
      if (c == '\\') continue;
      kind.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    }
    if (!EntityKind::valid(kind)) continue;
    const std::uint64_t n = parse_number(m.group(text, fuzzy_n_));
    const bool has_o = m.matched(fuzzy_o_), has_c = m.matched(fuzzy_c_);
    if (!(has_o && has_c)) {
      const std::string canon = format(kind, n);
      const std::string_view core = std::string_view(canon).substr(open_.size(), canon.size() - open_.size() - close_.size());
      const std::size_t first = std::min(m.start(fuzzy_t_), m.start(fuzzy_n_));
      const std::size_t last = std::max(m.end(fuzzy_t_), m.end(fuzzy_n_));
      if (text.substr(first, last - first) != core) continue;
      if (!has_o) {
        const char32_t prev = ms == 0 ? (before ? *before : unicode::kNone) : unicode::decode_before(text, ms);
        if (prev != unicode::kNone && unicode::is_word(prev)) continue;
      }
      if (!has_c) {
        const char32_t next = unicode::decode_at(text, me);
        if (next != unicode::kNone && unicode::is_word(next)) continue;
      }
    }
    FuzzyToken t;
    t.exact = text.substr(ms, me - ms) == format(kind, n);
    t.kind = std::move(kind);
    t.start = ms;
    t.end = me;
    t.n = n;
    t.closed = has_c;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace kelp_engine

namespace kelp_engine {

namespace {

bool ascii_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char32_t c) { return ascii_upper(c) || ascii_digit(c) || (c >= 'a' && c <= 'z'); }

bool has_char(std::string_view lit, char32_t c) {
  for (std::size_t at = 0; at < lit.size();) {
    std::size_t n = 0;
    if (unicode::decode_at(lit, at, &n) == c) return true;
    at += n;
  }
  return false;
}

bool has_char(const std::u32string& chars, char32_t c) { return chars.find(c) != std::u32string::npos; }

// The first character boundary at or after `at`.
std::size_t boundary_at_or_after(std::string_view text, std::size_t at) {
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return at;
}

}  // namespace

bool PlaceholderFormat::could_complete(std::string_view tail) const {
  if (tail.empty() || tail.size() >= max_len_) return false;
  if (std::string_view(open_).starts_with(tail)) return true;
  if (!tail.starts_with(open_)) return false;
  std::size_t at = open_.size();
  while (at < tail.size()) {
    std::size_t n = 0;
    const char32_t c = unicode::decode_at(tail, at, &n);
    if (!(ascii_upper(c) || ascii_digit(c) || c == '_' || has_char(middle_, c))) break;
    at += n;
  }
  const std::string_view rest = tail.substr(at);
  return rest.empty() || (rest.size() < close_.size() && std::string_view(close_).starts_with(rest));
}

std::size_t PlaceholderFormat::hold_from(std::string_view text) const {
  // Every beginning of a placeholder starts with the first byte of the opening literal, which is
  // never a continuation byte, so only those positions need the full test.
  const char first = open_[0];
  std::size_t at = text.size() > max_len_ ? text.size() - max_len_ : 0;
  while (at < text.size()) {
    const void* hit = std::memchr(text.data() + at, first, text.size() - at);
    if (hit == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    if (could_complete(text.substr(at))) return at;
    ++at;
  }
  return text.size();
}

bool PlaceholderFormat::could_close(std::string_view rest) const {
  std::size_t at = 0;
  while (at < rest.size() && at < kLooseSpaces && (rest[at] == ' ' || rest[at] == '\t')) ++at;
  // The closing literal as the tolerant pattern takes it: each character after an optional
  // backslash.
  for (const char c : close_) {
    if (at < rest.size() && rest[at] == '\\') ++at;
    if (at == rest.size()) return true;
    if (rest[at] != c) return false;
    ++at;
  }
  return false;
}

std::size_t PlaceholderFormat::hold_from_fuzzy(std::string_view text) const {
  // Every tail that could be one tolerant match is examined, so a match is held until it is whole
  // however it was cut: restored whole, it reads as the whole text's restoration reads it.
  const std::size_t window = fuzzy_max_len_ + 1;
  const std::size_t from = boundary_at_or_after(text, text.size() > window ? text.size() - window : 0);
  if (from >= text.size()) return text.size();
  // Both character tests hold for a tail exactly when they hold for each of its characters, so
  // the earliest position from which every character passes is found once, from the end.
  const char32_t open_first = unicode::decode_at(open_, 0);
  std::size_t opening_ok = text.size(), bare_ok = text.size();
  bool opening_run = true, bare_run = true;
  for (std::size_t at = text.size(); at > from && (opening_run || bare_run);) {
    // The character before `at` as reading forward finds it: a stray continuation byte is a
    // character of its own (U+FFFD), not part of the character before it.
    std::size_t start = unicode::floor_boundary(text, at - 1);
    std::size_t len = 0;
    char32_t c = unicode::decode_at(text, start, &len);
    if (start + len != at) {
      start = at - 1;
      c = 0xFFFD;
    }
    opening_run = opening_run && (ascii_alnum(c) || c == ' ' || c == '\t' || c == '-' || c == '\\' || c == '_' ||
                                  has_char(open_, c) || has_char(close_, c) || has_char(middle_, c));
    // Spaces, tabs and backslashes too: the tolerant pattern lets them stand before the closing
    // literal (EMAIL_1 ] or the Markdown-escaped EMAIL_1\]), so a bare placeholder may still be
    // closed by the next piece.
    bare_run = bare_run && (ascii_upper(c) || ascii_digit(c) || c == ' ' || c == '\t' || c == '\\' ||
                            has_char(middle_, c) || has_char(close_, c));
    if (opening_run) opening_ok = start;
    if (bare_run) bare_ok = start;
    at = start;
  }
  for (std::size_t at = from; at < text.size();) {
    std::size_t n = 0;
    const char32_t c0 = unicode::decode_at(text, at, &n);
    const std::string_view tail = text.substr(at);
    bool candidate = false;
    if (c0 == '\\' && tail.size() == 1) {
      candidate = at >= opening_ok;
    } else {
      const char32_t compared = c0 == '\\' ? unicode::decode_at(text, at + 1) : c0;
      if (compared == open_first) {
        candidate = at >= opening_ok;
      } else if (ascii_upper(c0)) {
        const char32_t prev = at == 0 ? unicode::kNone : unicode::decode_before(text, at);
        candidate = (prev == unicode::kNone || !unicode::is_word(prev)) && at >= bare_ok;
      }
    }
    if (candidate && tail.size() < window) {
      const std::vector<FuzzyToken> found = fuzzy_tokens_after(std::nullopt, tail);
      if (found.empty() || found.front().start != 0) return at;
      if (!found.front().closed && could_close(tail.substr(found.front().end))) return at;
      // A complete placeholder (closed, or followed by text that can no longer close it) is
      // restored now, as a whole: no later position inside it may hold back its end, which would
      // cut it from its opening literal once the tail outgrew the window.
      at += found.front().end;
      continue;
    }
    at += n;
  }
  return text.size();
}

}  // namespace kelp_engine
