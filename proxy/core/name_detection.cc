#include "proxy/core/name_detection.h"

#include <spdlog/spdlog.h>

namespace kelp_proxy {

RecognizerChoice refuse_name_detection(const std::string& reason) {
  spdlog::warn("name detection is on but unavailable; requests will be refused error=\"{}\"", reason);
  return {nullptr, "Name detection is on, but " + reason + "."};
}

}  // namespace kelp_proxy
