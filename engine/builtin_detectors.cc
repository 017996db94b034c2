#include "engine/builtin_detectors.h"

#include "engine/detectors/card.h"
#include "engine/detectors/email.h"
#include "engine/detectors/iban.h"
#include "engine/detectors/ip.h"
#include "engine/detectors/natid.h"
#include "engine/detectors/phone.h"
#include "engine/detectors/secret.h"
#include "engine/detectors/url.h"

namespace kelp_engine {

std::unique_ptr<Detector> make_secret_detector() { return std::make_unique<detect::secret::Secret>(); }
std::unique_ptr<Detector> make_card_detector() { return std::make_unique<detect::card::Card>(); }
std::unique_ptr<Detector> make_iban_detector() { return std::make_unique<detect::iban::Iban>(); }
kelp::expected<std::unique_ptr<Detector>, std::string> make_natid_detector(const std::vector<std::string>& locales) {
  auto d = detect::natid::NatId::make(locales);
  if (!d) return kelp::make_unexpected(std::move(d.error()));
  return std::make_unique<detect::natid::NatId>(std::move(*d));
}
std::unique_ptr<Detector> make_email_detector() { return std::make_unique<detect::email::Email>(); }
std::unique_ptr<Detector> make_url_detector() { return std::make_unique<detect::url::Url>(); }
std::unique_ptr<Detector> make_ip_detector(bool include_private) {
  return std::make_unique<detect::ip::Ip>(include_private);
}
kelp::expected<std::unique_ptr<Detector>, std::string> make_phone_detector(const std::vector<std::string>& regions) {
  auto d = detect::phone::Phone::make(regions);
  if (!d) return kelp::make_unexpected(std::move(d.error()));
  return std::unique_ptr<Detector>(std::move(*d));
}

}  // namespace kelp_engine
