#include "platform/memory_reuse.h"

#include <malloc.h>

namespace kelp_platform {

bool keep_freed_memory_for_reuse() {
  // Blocks below 8 MiB come from the heap, not from a mapping of their own that is unmapped
  // when freed; the heap's free top is given back past 16 MiB. Bodies of a few MiB then reuse
  // their pages; larger ones, rare, map and unmap theirs.
  constexpr int kMmapThreshold = 8 << 20;
  constexpr int kTrimThreshold = 16 << 20;
  const bool mmap_set = mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 1;
  const bool trim_set = mallopt(M_TRIM_THRESHOLD, kTrimThreshold) == 1;
  return mmap_set && trim_set;
}

void give_back_freed_memory() { ::malloc_trim(0); }

}  // namespace kelp_platform
