#pragma once
// An IPv4 or IPv6 address as the settings hold it: parsed from its plain text form (no brackets,
// port, zone or spaces) and written in the standard short form ("127.0.0.1", "::1").
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelp_platform {

class IpAddress {
 public:
  // 0.0.0.0
  IpAddress() = default;
  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);
  // Dotted decimal (four parts, no leading zeros) or the RFC 4291 text of an IPv6 address.
  static std::optional<IpAddress> parse(std::string_view text);

  bool is_v4() const { return v4_; }
  // Four bytes for IPv4, sixteen for IPv6.
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return v4_ ? 4 : 16; }

  // 127.0.0.0/8 or exactly ::1 (an IPv4-mapped 127.x address is not loopback here).
  bool is_loopback() const;

  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  bool v4_ = true;
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace kelp_platform
