#include "engine/placeholder.h"

#include <charconv>

#include "engine/unicode.h"

namespace kelp_engine {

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
      case Seg::Type::type:
        // Lazy when the number follows, so the separator is found. When the kind is the last
        // field only the optional closing literal follows it, and a lazy kind would stop after
        // one letter: there it takes as much as it can.
        p += i + 2 < segs.size() && segs[i + 2].type == Seg::Type::n
                 ? "(?P<t>[A-Za-z](?:[A-Za-z0-9]|\\\\?_){0,40}?)"
                 : "(?P<t>[A-Za-z](?:[A-Za-z0-9]|\\\\?_){0,40})";
        break;
      case Seg::Type::n:
        p += "(?P<n>[0-9]{1,9})";
        break;
      case Seg::Type::lit:
        if (i == 0) {
          p += "(?P<o>" + loose_literal(s.text) + "[ \\t]*)?";
        } else if (i + 1 == segs.size()) {
          p += "(?P<c>[ \\t]*" + loose_literal(s.text) + ")?";
        } else {
          p += "(?:[ \\t]*" + loose_literal(s.text) + "[ \\t]*|[ \\t]+|[ \\t]*-[ \\t]*)";
        }
        break;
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
  std::string out;
  out.reserve(max_len_);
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
