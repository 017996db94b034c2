#include "engine/custom.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "engine/rules.h"
#include "text/quote.h"

namespace kelp_engine {

using kelp_text::Regex;
using kelp_text::RegexMatch;
using kelp_text::RegexOptions;

kelp::expected<Custom, RulesError> Custom::make(const RegexRule& rule) {
  RegexOptions opts;
  opts.max_size = kRuleMaxCompiledSize;
  opts.match_limit = kRuleMatchLimit;
  opts.heap_limit_kib = kRuleHeapLimitKib;
  auto re = Regex::compile(rule.pattern, opts);
  if (!re) return kelp::make_unexpected(RulesError::regex(rule.name, re.error()));
  if (re->empty_match()) return kelp::make_unexpected(RulesError::regex(rule.name, "the pattern matches empty text"));
  auto kind = EntityKind::make(rule.kind);
  if (!kind) return kelp::make_unexpected(RulesError::kind(kind.error()));
  return Custom(std::move(*re), std::move(*kind), std::make_shared<const std::string>(rule.name));
}

void Custom::find(const ScanText& text, std::vector<Candidate>& out) const { search(text, out); }

std::size_t Custom::search(const ScanText& scan, std::vector<Candidate>& out) const {
  const std::string_view text = scan.text();
  // The budget holds per start position, so a search from `at` that runs out of it has found no
  // match before the position where it ran out. That position is found by anchored searches, one
  // per position; it alone is left unsearched, and the search goes on after it. A text that
  // exhausts the budget again and again is searched on by the matcher that cannot backtrack, so
  // the values after it are still found; only what that matcher cannot search is left.
  std::size_t unsearched = 0;
  int hits = 0;
  bool probing = false;
  RegexMatch m;
  std::size_t at = 0;
  std::size_t last_end = RegexMatch::npos;
  while (at <= text.size()) {
    const Regex::Find r = compiled_.find(text, at, m, probing);
    if (r == Regex::Find::limit) {
      if (++hits >= kRuleLimitHits) {
        unsearched += search_rest(text, at, out);
        break;
      }
      if (!probing) {
        probing = true;
        continue;
      }
      const std::size_t next = Regex::next_char(text, at);
      unsearched += next - at;
      at = next;
      probing = false;
      continue;
    }
    if (r == Regex::Find::none) {
      if (!probing) break;
      at = Regex::next_char(text, at);
      continue;
    }
    probing = false;
    if (m.start() == m.end() && m.start() == last_end) {  // no empty match where the last one ended
      at = Regex::next_char(text, m.start());
      continue;
    }
    out.push_back(Candidate{Source::regex(name_), kind_, m.start(), m.end(), priority::custom});
    last_end = m.end();
    at = m.end() > m.start() ? m.end() : Regex::next_char(text, m.end());
  }
  if (unsearched != 0) {
    spdlog::warn("regex rule {} ran out of its search budget: {} bytes of a text were not searched", kelp_text::quoted(*name_),
                 unsearched);
  }
  return unsearched;
}

std::size_t Custom::search_rest(std::string_view text, std::size_t at, std::vector<Candidate>& out) const {
  RegexMatch m;
  std::size_t last_end = RegexMatch::npos;
  while (at <= text.size()) {
    const Regex::Find r = compiled_.find_dfa(text, at, m);
    if (r == Regex::Find::limit) return std::max<std::size_t>(text.size() - at, 1);
    if (r == Regex::Find::none) break;
    if (m.start() == m.end() && m.start() == last_end) {
      at = Regex::next_char(text, m.start());
      continue;
    }
    out.push_back(Candidate{Source::regex(name_), kind_, m.start(), m.end(), priority::custom});
    last_end = m.end();
    at = m.end() > m.start() ? m.end() : Regex::next_char(text, m.end());
  }
  return 0;
}

}  // namespace kelp_engine
