#include "platform/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace kelp_platform {

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.bytes_[0] = a;
  ip.bytes_[1] = b;
  ip.bytes_[2] = c;
  ip.bytes_[3] = d;
  return ip;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
  IpAddress ip;
  ip.v4_ = false;
  ip.bytes_ = bytes;
  return ip;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton wants a terminated string; an embedded NUL would cut the text short.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  IpAddress ip;
  if (s.find(':') == std::string::npos) {
    // glibc's inet_pton accepts exactly four decimal parts and refuses leading zeros.
    if (::inet_pton(AF_INET, s.c_str(), ip.bytes_.data()) != 1) return std::nullopt;
    return ip;
  }
  ip.v4_ = false;
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes_.data()) != 1) return std::nullopt;
  return ip;
}

bool IpAddress::is_loopback() const {
  if (v4_) return bytes_[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes_ == kLoop;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v4_ ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

}  // namespace kelp_platform
