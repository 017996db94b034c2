#include "download/component.h"

namespace kelp_download {

std::uint64_t Component::download_size() const {
  std::uint64_t total = 0;
  for (const ComponentFile& f : files) total += f.size;
  return total;
}

}  // namespace kelp_download
