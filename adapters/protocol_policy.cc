#include "adapters/protocol_policy.h"

#include <algorithm>

namespace kelp_adapters {

using kelp_engine::KeyAction;

namespace {

// In the order of std::string_view (bytes compared as unsigned), with the first bytes compared
// here: most names differ there, and the library's comparison is a call every time. Every member
// of every object walked asks this.
bool before(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a.front() != b.front())
    return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
  return a < b;
}

bool among(std::span<const std::string_view> sorted, std::string_view key) {
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), key, before);
  return it != sorted.end() && *it == key;
}

}  // namespace

KeyAction ProtocolPolicy::action(const boost::json::object&, std::string_view key) const {
  if (among(protocol_, key)) return KeyAction::skip;
  if (among(maps_, key)) return KeyAction::map;
  if (key == "arguments") return tool_arguments_ ? KeyAction::json : KeyAction::skip;
  return KeyAction::walk;
}

}  // namespace kelp_adapters
