#pragma once
// IBANs of the countries with a known length whose mod 97-10 check holds.
#include <string_view>
#include <vector>

#include "engine/detect.h"

namespace kelp_engine::detect::iban {

// The IBAN length of a two-letter country code, or 0 when the country has none.
int country_length(std::string_view code);
// ISO 7064 mod 97-10 over an IBAN's characters (upper-case letters and digits, no blanks).
bool checksum_ok(std::string_view iban);

class Iban final : public Detector {
 public:
  void find(const ScanText& text, std::vector<Candidate>& out) const override;
  std::string_view name() const override { return "iban"; }
};

}  // namespace kelp_engine::detect::iban
