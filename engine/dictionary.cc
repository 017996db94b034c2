#include "engine/dictionary.h"

#include <unicode/uchar.h>

#include "engine/rules.h"
#include "text/unicode.h"

namespace kelp_engine {

namespace unicode = kelp_text::unicode;

namespace {

// The full lower-case mapping of one character. Only U+0130 has an unconditional mapping to more
// than one character; every other character maps as its simple lower case.
void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  } else if (c == 0x130) {
    out += "i\xCC\x87";
  } else {
    unicode::append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  }
}

void push(std::vector<Candidate>& out, const EntityKind& kind, std::size_t start, std::size_t end) {
  out.push_back(Candidate{Source::dictionary(), kind, start, end, priority::dictionary});
}

}  // namespace

std::string lower_each_char(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const char32_t c = unicode::decode_at(text, i, &len);
    append_lower(out, c);
    i += len;
  }
  return out;
}

std::optional<Automaton> Automaton::build(const std::vector<std::string>& terms, std::vector<EntityKind> kinds,
                                          bool ascii_case_insensitive) {
  if (terms.empty()) return std::nullopt;
  return Automaton{std::move(kinds), AhoCorasick(terms, ascii_case_insensitive)};
}

kelp::expected<Dictionary, RulesError> Dictionary::make(const std::vector<DictionaryEntry>& entries) {
  std::vector<std::string> terms[3];
  std::vector<EntityKind> kinds[3];
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const DictionaryEntry& e = entries[i];
    const std::string_view term = unicode::trim(e.term);
    if (term.empty()) return kelp::make_unexpected(RulesError::empty_term(i));
    int group = 0;
    std::string stored;
    if (e.match_case) {
      stored = std::string(term);
    } else {
      bool ascii = true;
      for (const char c : term) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
      group = ascii ? 1 : 2;
      stored = ascii ? std::string(term) : lower_each_char(term);
    }
    auto kind = EntityKind::make(e.kind);
    if (!kind) return kelp::make_unexpected(RulesError::kind(kind.error()));
    terms[group].push_back(std::move(stored));
    kinds[group].push_back(std::move(*kind));
  }
  Dictionary d;
  d.exact_ = Automaton::build(terms[0], std::move(kinds[0]), false);
  d.ascii_insensitive_ = Automaton::build(terms[1], std::move(kinds[1]), true);
  d.lowered_ = Automaton::build(terms[2], std::move(kinds[2]), false);
  return d;
}

void Dictionary::find(const ScanText& scan, std::vector<Candidate>& out) const {
  const std::string_view text = scan.text();
  for (const auto* a : {&exact_, &ascii_insensitive_}) {
    if (!*a) continue;
    const Automaton& am = **a;
    am.matcher.find_overlapping(text, [&](std::size_t p, std::size_t s, std::size_t e) {
      if (word_bounded(text, s, e)) push(out, am.entry_kinds[p], s, e);
    });
  }
  if (!lowered_) return;

  // The lower-cased copy and, for each of its bytes, the offset of the character of the scanned
  // text it came from; one extra entry for the end.
  std::string copy;
  std::vector<std::size_t> map;
  copy.reserve(text.size() + 8);
  map.reserve(text.size() + 9);
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      copy.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      map.push_back(i++);
      continue;
    }
    std::size_t len = 1;
    const char32_t c = unicode::decode_at(text, i, &len);
    const std::size_t before = copy.size();
    append_lower(copy, c);
    map.insert(map.end(), copy.size() - before, i);
    i += len;
  }
  map.push_back(text.size());

  lowered_->matcher.find_overlapping(copy, [&](std::size_t p, std::size_t s, std::size_t e) {
    const std::size_t start = map[s], end = map[e];
    if (start >= end) return;
    if (s > 0 && map[s - 1] == start) return;  // begins inside the expansion of one character
    if (word_bounded(text, start, end)) push(out, lowered_->entry_kinds[p], start, end);
  });
}

}  // namespace kelp_engine
