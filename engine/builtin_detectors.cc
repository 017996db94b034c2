#include "engine/builtin_detectors.h"

#include "engine/detectors/card.h"
#include "engine/detectors/email.h"
#include "engine/detectors/iban.h"
#include "engine/detectors/ip.h"
#include "engine/detectors/natid.h"
#include "engine/detectors/secret.h"
#include "engine/detectors/url.h"

// Placeholder bodies until each detector lands: they find nothing.
namespace kelp_engine {

namespace {
class Nothing final : public Detector {
 public:
  explicit Nothing(std::string_view n) : name_(n) {}
  void find(std::string_view, std::vector<Candidate>&) const override {}
  std::string_view name() const override { return name_; }

 private:
  std::string_view name_;
};
}  // namespace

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
kelp::expected<std::unique_ptr<Detector>, std::string> make_phone_detector(const std::vector<std::string>&) {
  return std::make_unique<Nothing>("phone");
}

}  // namespace kelp_engine
