#pragma once
// National identity and tax numbers of nine countries, each checked by its own rules.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/detect.h"
#include "platform/expected.h"

namespace kelp_engine::detect::natid {

enum class Locale { US, GB, DE, FR, ES, IT, NL, PL, RO };

// The locale of a spelling in any letter case ("uk" is GB), or nothing.
std::optional<Locale> parse_locale(std::string_view text);

// The ASCII digits of a text as values 0 to 9, in order.
std::vector<int> digits(std::string_view text);

// Validators, each given a text its locale's pattern matched.
bool ssn(std::string_view text);
bool nino(std::string_view text);
bool steuer_id(std::string_view text);
bool nir(std::string_view text);
bool dni(std::string_view text);
bool codice_fiscale(std::string_view text);
bool bsn(std::string_view text);
bool pesel(std::string_view text);
bool cnp(std::string_view text);

class NatId final : public Detector {
 public:
  // Error: the first entry that names no supported locale, as written.
  [[nodiscard]] static kelp::expected<NatId, std::string> make(const std::vector<std::string>& locales);

  void find(const ScanText& text, std::vector<Candidate>& out) const override;
  std::string_view name() const override { return "natid"; }
  const std::vector<Locale>& locales() const { return locales_; }

 private:
  explicit NatId(std::vector<Locale> l) : locales_(std::move(l)) {}
  std::vector<Locale> locales_;
};

}  // namespace kelp_engine::detect::natid
