#include "proxy/name_detection.h"

#include <spdlog/spdlog.h>

namespace kelp_proxy {

RecognizerChoice refuse_name_detection(const std::string& reason) {
  spdlog::warn("name detection is on but unavailable; requests will be refused error=\"{}\"", reason);
  return {nullptr, "Name detection is on, but " + reason + "."};
}

namespace {

class NoNameModel final : public NameDetection {
 public:
  RecognizerChoice recognizer(const kelp_config::Config& config) override {
    if (!config.rules.detectors.ner.enabled) return {};
    return refuse_name_detection("its model is not installed");
  }
};

}  // namespace

std::shared_ptr<NameDetection> no_name_model() { return std::make_shared<NoNameModel>(); }

}  // namespace kelp_proxy
