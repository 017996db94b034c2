#include "platform/memory_reuse.h"

#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace kelp_platform {

namespace {

constexpr int kTrimThreshold = static_cast<int>(kKeptFreeEnd);
// madvise's synchronous huge page collapse (Linux 6.1), which older headers do not name.
#ifdef MADV_COLLAPSE
constexpr int kCollapse = MADV_COLLAPSE;
#else
constexpr int kCollapse = 25;
#endif

// Large enough that freeing it makes the allocator look at its heap's free end.
constexpr std::size_t kMarkSize = 128 << 10;

std::atomic<bool> g_keeping{false};

// One block per marked thread heap, taken on the thread that uses the heap.
struct Marks {
  std::mutex mu;
  std::vector<void*> blocks;
  std::uint64_t round = 1;  // give-backs so far, plus one
};
Marks& marks() {
  static Marks* m = new Marks;  // never destroyed: threads may mark while the program ends
  return *m;
}
thread_local std::uint64_t t_marked_round = 0;

}  // namespace

bool keep_freed_memory_for_reuse() {
  // No block gets a mapping of its own, unmapped when freed: every one comes from a heap, whose
  // free top is given back past kKeptFreeEnd. A block too large for a thread's heap (64 MiB)
  // is still mapped, as the allocator's last resort.
  const bool mmap_set = mallopt(M_MMAP_MAX, 0) == 1;
  const bool trim_set = mallopt(M_TRIM_THRESHOLD, kTrimThreshold) == 1;
  g_keeping = trim_set;
  return mmap_set && trim_set;
}

void mark_heap_for_give_back() {
  Marks& m = marks();
  std::lock_guard lock(m.mu);
  if (t_marked_round == m.round) return;
  void* block = std::malloc(kMarkSize);
  if (block == nullptr) return;
  t_marked_round = m.round;
  m.blocks.push_back(block);
}

void give_back_freed_memory() {
  std::vector<void*> blocks;
  {
    Marks& m = marks();
    std::lock_guard lock(m.mu);
    blocks.swap(m.blocks);
    ++m.round;
  }
  // malloc_trim gives back the free pages inside every heap, but the free end of a thread's own
  // heap only goes back when a block of that heap is freed while the end is over the trim
  // threshold: a burst spread over several threads would leave up to the threshold behind in
  // each. Freeing each marked heap's block under a threshold of nothing trims those ends too.
  const bool keeping = g_keeping.load();
  if (keeping) mallopt(M_TRIM_THRESHOLD, 0);
  for (void* block : blocks) std::free(block);
  if (keeping) mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  ::malloc_trim(0);
}

std::uint64_t give_backs_so_far() {
  Marks& m = marks();
  std::lock_guard lock(m.mu);
  return m.round - 1;
}

void prefer_huge_pages(void* data, std::size_t size) {
  if (size < kHugeRoom) return;
  constexpr std::uintptr_t kPage = 4096;
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  // The pages the block touches: a huge page lying whole inside the mapping and the range is
  // then given whole, the one holding the allocator's own bytes before the block included.
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  const auto from = at & ~(kPage - 1);
  const auto to = (at + size + kPage - 1) & ~(kPage - 1);
  // Advice only: where the system keeps no huge pages it refuses, and the block is as before.
  if (::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE) != 0) return;
  // A block that starts a huge page (as huge_room's do) had that page's first 4 KiB written by
  // the allocator before the advice, which leaves the rest of it to 4 KiB faults, 511 of them:
  // it is made one huge page now, in one call (its bytes kept; refused before Linux 6.1).
  if (from % kHuge == 0) (void)::madvise(reinterpret_cast<void*>(from), kHuge, kCollapse);
}

std::size_t huge_room(std::size_t size) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  constexpr std::size_t kAround = 16 + 16 + 1;  // the allocator's header and rounding, the string's end
  if (size < kHugeRoom) return size;
  return (size + kAround + kHuge - 1) / kHuge * kHuge - kAround;
}

}  // namespace kelp_platform
