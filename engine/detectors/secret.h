#pragma once
// Credentials: API keys and tokens of well-known services, private-key blocks, and the values of
// password, token and key assignments that look random enough.
#include <string_view>
#include <vector>

#include "engine/detect.h"

namespace kelp_engine::detect::secret {

// Shannon entropy of a text in bits per character (Unicode scalar value).
double entropy(std::string_view text);

class Secret final : public Detector {
 public:
  void find(std::string_view text, std::vector<Candidate>& out) const override;
  std::string_view name() const override { return "secret"; }
};

}  // namespace kelp_engine::detect::secret
