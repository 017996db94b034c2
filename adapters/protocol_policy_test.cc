#include "adapters/protocol_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "adapters/body.h"

namespace kelp_adapters {
namespace {

using kelp_engine::KeyAction;

// Every name, and names next to them in order (shorter, longer, one byte off, bytes past 0x7F,
// which order after every ASCII byte), find the action a plain look through the lists gives.
TEST(ProtocolPolicy, FindsExactlyTheListedNames) {
  static constexpr NameSet<7> kProtocol({"id", "role", "type", "model", "zeta", "\xc3\xa9t\xc3\xa9", "Upper"});
  static constexpr NameSet<3> kMaps({"variables", "\xe2\x82\xac", "a"});
  const auto names = kProtocol.names();
  const auto maps = kMaps.names();
  std::vector<std::string> keys = {"", "arguments", "i", "ids", "rolf", "rolez", "b", "\xff", "\xc3", "\x7f", "Z", "~"};
  for (const auto list : {names, maps}) {
    for (std::string_view n : list) {
      keys.emplace_back(n);
      keys.emplace_back(n.substr(0, n.size() - 1));
      keys.push_back(std::string(n) + "s");
      std::string off(n);
      off.back() = static_cast<char>(off.back() + 1);
      keys.push_back(off);
    }
  }
  const boost::json::object o;
  for (const bool tool_arguments : {false, true}) {
    const ProtocolPolicy policy(names, tool_arguments, maps);
    for (const std::string& k : keys) {
      SCOPED_TRACE(k);
      KeyAction want = KeyAction::walk;
      if (std::find(names.begin(), names.end(), k) != names.end()) {
        want = KeyAction::skip;
      } else if (std::find(maps.begin(), maps.end(), k) != maps.end()) {
        want = KeyAction::map;
      } else if (k == "arguments") {
        want = tool_arguments ? KeyAction::json : KeyAction::skip;
      }
      EXPECT_EQ(policy.action(o, k), want);
    }
  }
}

}  // namespace
}  // namespace kelp_adapters
