#include "platform/ip_address.h"

#include <gtest/gtest.h>

namespace kelp_platform {
namespace {

TEST(IpAddress, ParseAndWrite) {
  struct Case {
    const char* text;
    const char* written;  // null: refused
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.255.0.9", "127.255.0.9", true},
      {"0.0.0.0", "0.0.0.0", false},
      {"::1", "::1", true},
      {"0000:0000:0000:0000:0000:0000:0000:0001", "::1", true},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", false},
      {"2001:DB8::0:1", "2001:db8::1", false},
      {"localhost", nullptr, false},
      {"[::1]", nullptr, false},
      {"127.0.0.1:80", nullptr, false},
      {" 127.0.0.1", nullptr, false},
      {"127.1", nullptr, false},
      {"", nullptr, false},
      {"fe80::1%eth0", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = IpAddress::parse(c.text);
    ASSERT_EQ(ip.has_value(), c.written != nullptr);
    if (!ip) continue;
    EXPECT_EQ(ip->to_string(), c.written);
    EXPECT_EQ(ip->is_loopback(), c.loopback);
  }
  EXPECT_FALSE(IpAddress::parse(std::string_view("127.0.0.1\0x", 11)));
}

}  // namespace
}  // namespace kelp_platform
