#include "adapters/protocol_policy.h"

#include <algorithm>

namespace kelp_adapters {

using kelp_engine::KeyAction;

KeyAction ProtocolPolicy::action(const boost::json::object&, std::string_view key) const {
  if (std::binary_search(protocol_.begin(), protocol_.end(), key)) return KeyAction::skip;
  if (std::binary_search(maps_.begin(), maps_.end(), key)) return KeyAction::map;
  if (key == "arguments") return tool_arguments_ ? KeyAction::json : KeyAction::skip;
  return KeyAction::walk;
}

}  // namespace kelp_adapters
