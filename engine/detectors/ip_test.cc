#include "engine/detectors/ip.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/detectors/detector_testing.h"

namespace kelp_engine::detect::ip {
namespace {

using testing::expected;
using testing::found;

TEST(Ip, FindsAddresses) {
  struct Case {
    const char* name;
    std::string text;
    bool include_private;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"public v4", "server 8.8.8.8 answers", false, {"8.8.8.8"}},
      {"private v4 off", "at 10.0.0.1 and 192.168.1.1 and 172.16.5.4", false, {}},
      {"private v4 on", "at 10.0.0.1 and 192.168.1.1 and 172.31.5.4", true, {"10.0.0.1", "192.168.1.1", "172.31.5.4"}},
      {"172.32 is public", "172.32.0.1", false, {"172.32.0.1"}},
      {"link-local and broadcast on", "169.254.0.1 255.255.255.255", true, {"169.254.0.1", "255.255.255.255"}},
      {"link-local and broadcast off", "169.254.0.1 255.255.255.255", false, {}},
      {"loopback and unspecified never", "127.0.0.1 0.0.0.0", true, {}},
      {"five parts", "1.2.3.4.5", false, {}},
      {"five parts, dot first", ".1.2.3.4", false, {}},
      {"octet above 255", "256.1.1.1", false, {}},
      {"leading zero", "01.2.3.4", false, {}},
      {"followed by a full stop and a blank", "It is 93.184.216.34. Next", false, {"93.184.216.34"}},
      {"version number of four parts after a letter", "v1.2.3.4", false, {}},
      {"digits of another script", "\u0668.\u0668.\u0668.\u0668", false, {}},
      {"global v6 lower", "at 2001:db8:85a3::8a2e:370:7334 now", false, {"2001:db8:85a3::8a2e:370:7334"}},
      {"global v6 upper", "2001:DB8:85A3::8A2E:370:7334", false, {"2001:DB8:85A3::8A2E:370:7334"}},
      {"v6 mixed case", "2001:Db8:85a3::8a2e:370:7334", false, {}},
      {"link-local with zone, private on", "fe80::1ff:fe23:4567:890a%eth0 up", true, {"fe80::1ff:fe23:4567:890a%eth0"}},
      {"link-local with zone, private off", "fe80::1ff:fe23:4567:890a%eth0 up", false, {}},
      {"unique local on", "fd12:3456:789a:1::1", true, {"fd12:3456:789a:1::1"}},
      {"time of day", "at 10:30:45 sharp", false, {}},
      {"loopback and unspecified v6", "::1 and ::", true, {}},
      {"short groups around ::", "a::b and 12::34", true, {}},
      {"trailing colon dropped", "addr 2001:db8::ff00:42:8329: ok", false, {"2001:db8::ff00:42:8329"}},
      {"preceded by a letter", "x2001:db8::ff00:42:8329", false, {}},
      {"preceded by an underscore", "_2001:db8::ff00:42:8329", false, {}},
      {"followed by a letter", "2001:db8::ff00:42:8329g", false, {}},
      {"full eight groups", "2001:0db8:0000:0000:0000:ff00:0042:8329", false, {"2001:0db8:0000:0000:0000:ff00:0042:8329"}},
      {"v4 findings come before v6", "2001:db8::ff00:42:8329 then 1.1.1.1", false, {"2001:db8::ff00:42:8329", "1.1.1.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = expected("IP", c.text, c.want);
    // Values are listed in text order; all IPv4 findings come first.
    std::stable_partition(want.begin(), want.end(), [](const testing::Found& f) { return f.text.find(':') == std::string::npos; });
    EXPECT_EQ(found(Ip(c.include_private), c.text), want);
  }
}

TEST(Ip, Parsers) {
  EXPECT_TRUE(parse_v4("255.255.255.255"));
  EXPECT_FALSE(parse_v4("1.2.3"));
  EXPECT_FALSE(parse_v4("1.2.3.04"));
  EXPECT_FALSE(parse_v4("1.2.3.4 "));
  EXPECT_TRUE(parse_v6("::ffff:1:2"));
  EXPECT_FALSE(parse_v6("1::2::3"));
}

}  // namespace
}  // namespace kelp_engine::detect::ip
