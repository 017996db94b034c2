#pragma once
// Makers of the built-in detectors, in the order the detector set adds them. Their patterns are
// compiled once per process and shared read-only. Makers that take user input refuse what they
// cannot serve by returning the offending text as written (a locale or a region).
#include <memory>
#include <string>
#include <vector>

#include "engine/detect.h"
#include "platform/expected.h"

namespace kelp_engine {

std::unique_ptr<Detector> make_secret_detector();
std::unique_ptr<Detector> make_card_detector();
std::unique_ptr<Detector> make_iban_detector();
// Error: the first unsupported locale as written.
[[nodiscard]] kelp::expected<std::unique_ptr<Detector>, std::string> make_natid_detector(
    const std::vector<std::string>& locales);
std::unique_ptr<Detector> make_email_detector();
std::unique_ptr<Detector> make_url_detector();
std::unique_ptr<Detector> make_ip_detector(bool include_private);
// Error: the first unknown region as written.
[[nodiscard]] kelp::expected<std::unique_ptr<Detector>, std::string> make_phone_detector(
    const std::vector<std::string>& regions);

}  // namespace kelp_engine
