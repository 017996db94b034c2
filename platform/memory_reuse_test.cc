#include "platform/memory_reuse.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace kelp_platform {
namespace {

// A freed 4 MiB block stays with the process for the next one, its pages already in, in place
// of being unmapped and faulted in afresh.
TEST(MemoryReuse, AFreedLargeBlockStaysWithTheProcess) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator replaces the system one";
#else
  ASSERT_TRUE(keep_freed_memory_for_reuse());
  constexpr std::size_t kSize = 4 << 20;
  void* first = std::malloc(kSize);
  ASSERT_NE(first, nullptr);
  std::memset(first, 1, kSize);
  const std::size_t held_before = mallinfo2().fordblks;
  std::free(first);
  EXPECT_GE(mallinfo2().fordblks, held_before + kSize);
#endif
}

// A thread's own heap keeps the free end a large block left, up to the trim threshold, even
// through malloc_trim; once the thread marked its heap, a give-back hands that end back too.
TEST(MemoryReuse, AGiveBackReachesTheFreeEndOfAMarkedThreadsHeap) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator replaces the system one";
#else
  ASSERT_TRUE(keep_freed_memory_for_reuse());
  constexpr std::size_t kSize = 6 << 20;
  std::thread([] {
    void* block = std::malloc(kSize);
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, kSize);
    std::free(block);
    mark_heap_for_give_back();
  }).join();
  const std::size_t held = mallinfo2().arena;
  give_back_freed_memory();
  EXPECT_LE(mallinfo2().arena + kSize - (1 << 20), held);
#endif
}

}  // namespace
}  // namespace kelp_platform
