#pragma once
// The key policy of the OpenAI formats: the API's protocol members (identifiers, roles, names,
// routing members, the user's metadata, and the data and addresses of images and files) are left
// alone wherever they stand, except inside the maps whose member names the user chose (a prompt's
// variables), where every member is the user's; tool-call "arguments" are handed over as JSON
// text when `tool_arguments` is on and left alone otherwise; everything else is walked.
#include <boost/json/fwd.hpp>
#include <span>
#include <string_view>

#include "engine/walk.h"

namespace kelp_adapters {

class ProtocolPolicy final : public kelp_engine::KeyPolicy {
 public:
  // `protocol`, `maps`: member names in sorted order (NameSet::names()), kept for the policy's
  // life.
  constexpr ProtocolPolicy(std::span<const std::string_view> protocol, bool tool_arguments,
                           std::span<const std::string_view> maps = {})
      : protocol_(protocol), maps_(maps), tool_arguments_(tool_arguments) {}
  kelp_engine::KeyAction action(const boost::json::object& object, std::string_view key) const override;
  bool reads_object() const override { return false; }

 private:
  std::span<const std::string_view> protocol_;
  std::span<const std::string_view> maps_;
  bool tool_arguments_;
};

}  // namespace kelp_adapters
