#include "config/outcome.h"

#include <array>

namespace kelp_config {
namespace {

constexpr std::array<std::string_view, 7> kOutcomeTexts = {"sent",   "warned", "blocked",     "audited",
                                                           "passed", "error",  "rate_limited"};
constexpr std::array<std::string_view, 7> kOutcomeNames = {"Sent",   "Warned", "Blocked",    "Audited",
                                                           "Passed", "Error",  "RateLimited"};

}  // namespace

std::string_view outcome_text(Outcome o) { return kOutcomeTexts[static_cast<std::size_t>(o)]; }
std::span<const std::string_view> outcome_texts() { return kOutcomeTexts; }
std::string_view outcome_name(Outcome o) { return kOutcomeNames[static_cast<std::size_t>(o)]; }

std::optional<Outcome> outcome_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kOutcomeTexts.size(); ++i)
    if (kOutcomeTexts[i] == text) return static_cast<Outcome>(i);
  return std::nullopt;
}

Outcome parse_outcome(std::string_view text) { return outcome_from_text(text).value_or(Outcome::sent); }

}  // namespace kelp_config
