#include "docs/limits.h"

#include <fmt/format.h>

namespace kelp_docs {

std::string Limits::printed() const {
  return fmt::format("Limits {{ max_pages: {}, max_bytes: {}, timeout: {}ms }}", max_pages, max_bytes,
                     timeout.count());
}

}  // namespace kelp_docs
