#include "engine/rules.h"

#include <atomic>
#include <cmath>

#include "engine/builtin_detectors.h"
#include "engine/custom.h"
#include "engine/dictionary.h"
#include "text/quote.h"

namespace kelp_engine {

using kelp_text::quoted;

namespace {
std::atomic<std::uint64_t> g_generation{1};
}  // namespace

std::string RulesError::message() const {
  switch (case_) {
    case Case::kind:
      return InvalidKind(text_).message();
    case Case::regex:
      return "regex rule " + quoted(text_) + ": " + detail_;
    case Case::empty_term:
      return "dictionary entry " + std::to_string(number_) + ": the term is empty";
    case Case::phone_region:
      return "unknown phone region " + quoted(text_);
    case Case::natid_locale:
      return "unsupported national ID locale " + quoted(text_) + " (supported: US, GB, DE, FR, ES, IT, NL, PL, RO)";
    case Case::placeholder:
      return "placeholder format: " + text_;
    case Case::version:
      return "unsupported rules file version " + std::to_string(number_);
    case Case::ner:
      return "name detection: " + text_;
  }
  return {};
}

kelp::expected<std::vector<std::unique_ptr<Detector>>, RulesError> build(const RulesFile& rules) {
  std::vector<std::unique_ptr<Detector>> set;
  if (!rules.dictionary.empty()) {
    auto d = Dictionary::make(rules.dictionary);
    if (!d) return kelp::make_unexpected(std::move(d.error()));
    set.push_back(std::make_unique<Dictionary>(std::move(*d)));
  }
  for (const RegexRule& rule : rules.regex) {
    auto c = Custom::make(rule);
    if (!c) return kelp::make_unexpected(std::move(c.error()));
    set.push_back(std::make_unique<Custom>(std::move(*c)));
  }
  const Detectors& d = rules.detectors;
  if (d.secret.enabled) set.push_back(make_secret_detector());
  if (d.card.enabled) set.push_back(make_card_detector());
  if (d.iban.enabled) set.push_back(make_iban_detector());
  if (d.natid.enabled) {
    auto n = make_natid_detector(d.natid.options.locales);
    if (!n) return kelp::make_unexpected(RulesError::natid_locale(std::move(n.error())));
    set.push_back(std::move(*n));
  }
  if (d.email.enabled) set.push_back(make_email_detector());
  if (d.url.enabled) set.push_back(make_url_detector());
  if (d.ip.enabled) set.push_back(make_ip_detector(d.ip.options.include_private));
  if (d.phone.enabled) {
    auto p = make_phone_detector(d.phone.options.regions);
    if (!p) return kelp::make_unexpected(RulesError::phone_region(std::move(p.error())));
    set.push_back(std::move(*p));
  }
  return set;
}

kelp::expected<CompiledRules, RulesError> CompiledRules::compile(const RulesFile& rules, const EngineOptions& options,
                                                                 std::shared_ptr<const EntityRecognizer> recognizer) {
  if (rules.version != 1) return kelp::make_unexpected(RulesError::version(rules.version));

  auto format = PlaceholderFormat::parse(options.placeholder_format);
  if (!format) return kelp::make_unexpected(RulesError::placeholder(std::move(format.error())));

  std::optional<NerStage> ner;
  if (rules.detectors.ner.enabled) {
    const NerOptions& o = rules.detectors.ner.options;
    if (!(o.threshold >= 0.0f && o.threshold <= 1.0f)) {
      return kelp::make_unexpected(
          RulesError::ner("the threshold must be between 0 and 1, not " + shortest_float(o.threshold)));
    }
    NerStage stage;
    stage.recognizer = std::move(recognizer);
    stage.threshold = o.threshold;
    for (const std::string& k : o.kinds) {
      if (k == "PERSON") {
        stage.kinds.push_back(kinds::person());
      } else if (k == "ORG") {
        stage.kinds.push_back(kinds::org());
      } else if (k == "LOCATION") {
        stage.kinds.push_back(kinds::location());
      } else {
        return kelp::make_unexpected(RulesError::ner("unknown kind " + quoted(k) + " (use PERSON, ORG or LOCATION)"));
      }
    }
    ner = std::move(stage);
  }
  recognizer.reset();

  const std::uint64_t generation = g_generation.fetch_add(1, std::memory_order_relaxed);

  auto detectors = build(rules);
  if (!detectors) return kelp::make_unexpected(std::move(detectors.error()));

  return CompiledRules{std::move(*detectors), Allowlist(rules.allowlist), std::move(*format), std::move(ner),
                       generation, options.fuzzy_restore};
}

}  // namespace kelp_engine
