#pragma once
// IPv4 and IPv6 addresses, without loopback and unspecified ones, and private ones on request.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/detect.h"

namespace kelp_engine::detect::ip {

// A dotted quad: four decimal octets of ASCII digits, each at most 255, no leading zeros.
std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view text);
// An IPv6 address in standard text form.
std::optional<std::array<std::uint8_t, 16>> parse_v6(std::string_view text);

// The end of the IPv6 shape the detector proposes where it starts at `at`, or npos where none
// does. The shape, in any letter case: "h:" or "::", then one to seven "h:", then h and an
// optional zone ("%" and letters or digits), each h up to four hexadecimal digits (at least one
// in the first); every part as long as it can be.
std::size_t v6_shape_end(std::string_view text, std::size_t at);

class Ip final : public Detector {
 public:
  explicit Ip(bool include_private) : include_private_(include_private) {}
  void find(const ScanText& text, std::vector<Candidate>& out) const override;
  std::string_view name() const override { return "ip"; }

 private:
  void find_v4(const ScanText& text, std::vector<Candidate>& out) const;
  void find_v6(const ScanText& text, std::vector<Candidate>& out) const;
  bool include_private_;
};

}  // namespace kelp_engine::detect::ip
