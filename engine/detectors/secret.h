#pragma once
// Credentials: API keys and tokens of well-known services, private-key blocks, and the values of
// password, token and key assignments that look random enough.
#include <string_view>
#include <vector>

#include "engine/detect.h"

namespace kelp_engine::detect::secret {

// Shannon entropy of a text in bits per character (Unicode scalar value).
double entropy(std::string_view text);

// Whether a member or field so named assigns a credential: its name ends in one of the keywords
// that the assignment shape looks for before ":" or "=" ("password", "api_key", "x-auth-token").
bool names_a_secret(std::string_view name);

class Secret final : public Detector {
 public:
  void find(const ScanText& text, std::vector<Candidate>& out) const override;
  std::string_view name() const override { return "secret"; }
};

}  // namespace kelp_engine::detect::secret
