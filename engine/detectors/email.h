#pragma once
// E-mail addresses.
#include <string_view>
#include <vector>

#include "engine/detect.h"

namespace kelp_engine::detect::email {

class Email final : public Detector {
 public:
  void find(const ScanText& text, std::vector<Candidate>& out) const override;
  std::string_view name() const override { return "email"; }
};

}  // namespace kelp_engine::detect::email
