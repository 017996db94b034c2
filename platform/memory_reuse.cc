#include "platform/memory_reuse.h"

#include <malloc.h>

namespace kelp_platform {

bool keep_freed_memory_for_reuse() {
  // Blocks below 32 MiB (the allocator's largest accepted threshold) come from the heap, not
  // from a mapping of their own that is unmapped when freed; the heap's free top is given back
  // only past 64 MiB. The largest request body (32 MiB by default) then reuses its pages.
  constexpr int kMmapThreshold = 32 << 20;
  constexpr int kTrimThreshold = 64 << 20;
  const bool mmap_set = mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 1;
  const bool trim_set = mallopt(M_TRIM_THRESHOLD, kTrimThreshold) == 1;
  return mmap_set && trim_set;
}

}  // namespace kelp_platform
