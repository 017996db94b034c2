#include "platform/memory_reuse.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace kelp_platform {
namespace {

// A freed large block stays with the process for the next one, its pages already in, in place
// of being unmapped and faulted in afresh: a body of a few MiB, and the room of a body of 32 MiB
// (the largest taken by default), freed on the main thread or on one of its own, as the
// gateway's threads free them.
TEST(MemoryReuse, AFreedLargeBlockStaysWithTheProcess) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator replaces the system one";
#else
  ASSERT_TRUE(keep_freed_memory_for_reuse());
  for (const std::size_t size : {std::size_t{4} << 20, huge_room(std::size_t{32} << 20)}) {
    for (const bool own_thread : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (own_thread ? " on a thread of its own" : " on the main thread"));
      std::size_t held_before = 0, held_after = 0;
      auto use_and_free = [&] {
        void* block = std::malloc(size);
        ASSERT_NE(block, nullptr);
        std::memset(block, 1, size);
        held_before = mallinfo2().fordblks;
        std::free(block);
        held_after = mallinfo2().fordblks;
      };
      if (own_thread) {
        std::thread(use_and_free).join();
      } else {
        use_and_free();
      }
      EXPECT_GE(held_after, held_before + size);
      give_back_freed_memory();
    }
  }
#endif
}

// A thread's own heap keeps the free end a large block left, even through malloc_trim; once the
// thread marked its heap, a give-back hands that end back too, up to a body of 32 MiB's room.
TEST(MemoryReuse, AGiveBackReachesTheFreeEndOfAMarkedThreadsHeap) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator replaces the system one";
#else
  ASSERT_TRUE(keep_freed_memory_for_reuse());
  for (const std::size_t size : {std::size_t{6} << 20, huge_room(std::size_t{32} << 20)}) {
    SCOPED_TRACE(size);
    std::thread([size] {
      void* block = std::malloc(size);
      ASSERT_NE(block, nullptr);
      std::memset(block, 1, size);
      std::free(block);
      mark_heap_for_give_back();
    }).join();
    const std::size_t held = mallinfo2().arena;
    give_back_freed_memory();
    EXPECT_LE(mallinfo2().arena + size - (1 << 20), held);
  }
#endif
}

// The flags the system keeps for the mapping holding `at` ("hg": huge pages asked for).
std::string mapping_flags(const void* at) {
  std::ifstream smaps("/proc/self/smaps");
  const auto where = reinterpret_cast<std::uintptr_t>(at);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> from >> dash >> to && dash == '-') {
      inside = from <= where && where < to;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return {};
}

// A block of several MiB about to be written is backed by huge pages where the system gives
// them on request, so that it costs a fault per 2 MiB rather than per 4 KiB; a smaller one is
// left alone.
TEST(MemoryReuse, ALargeBlockAsksForHugePages) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled")) {
    GTEST_SKIP() << "the system keeps no huge pages";
  }
  constexpr std::size_t kSize = 16 << 20;
  void* block = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  char* middle = static_cast<char*>(block) + kSize / 2;
  EXPECT_EQ(mapping_flags(middle).find(" hg"), std::string::npos);
  prefer_huge_pages(middle, kHugeRoom / 2);
  EXPECT_EQ(mapping_flags(middle).find(" hg"), std::string::npos) << "a small block";
  prefer_huge_pages(block, kSize);
  EXPECT_NE(mapping_flags(middle).find(" hg"), std::string::npos) << mapping_flags(middle);
  ::munmap(block, kSize);
}

}  // namespace
}  // namespace kelp_platform
