#include "engine/custom.h"

#include "engine/rules.h"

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

void Custom::find(std::string_view text, std::vector<Candidate>& out) const {
  compiled_.for_each(text, [&](const RegexMatch& m) {
    out.push_back(Candidate{Source::regex(name_), kind_, m.start(), m.end(), priority::custom});
    return true;
  });
}

}  // namespace kelp_engine
