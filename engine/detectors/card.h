#pragma once
// Payment card numbers of known issuers that pass the Luhn check.
#include <string_view>
#include <vector>

#include "engine/detect.h"

namespace kelp_engine::detect::card {

// Luhn check over a string of ASCII digits.
bool luhn(std::string_view digits);
// Whether an issuer's leading digits and length admit the digit string.
bool known_issuer(std::string_view digits);

// A run of 13 to 19 digits, each optionally after one blank or hyphen, standing as a whole word,
// with a valid check digit and an issuer's prefix and length. A run that fails as a whole but
// begins with such a number ending at a separator (a card followed by its security code, or two
// cards one blank apart) still yields that number.
class Card final : public Detector {
 public:
  void find(const ScanText& text, std::vector<Candidate>& out) const override;
  std::string_view name() const override { return "card"; }
};

}  // namespace kelp_engine::detect::card
