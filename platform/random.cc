#include "platform/random.h"

#include <unistd.h>

#include <algorithm>

namespace kelp_platform {

bool random_bytes(std::span<std::uint8_t> out) {
  // getentropy hands out at most 256 bytes per call
  while (!out.empty()) {
    const std::size_t n = std::min<std::size_t>(out.size(), 256);
    if (::getentropy(out.data(), n) != 0) return false;
    out = out.subspan(n);
  }
  return true;
}

}  // namespace kelp_platform
