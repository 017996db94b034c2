#pragma once
// How the process allocator treats large freed blocks, and how the system backs large new ones.
#include <cstddef>
#include <cstdint>

namespace kelp_platform {

// Keeps freed blocks in the process for the next request, in place of handing each back to the
// system and faulting fresh pages in for the next body of that size: on a virtual machine those
// faults, and the system clearing every page it hands out, cost more than the gateway's own work
// on a body, and more per byte the larger the body (a 32 MiB body's blocks cost a third of its
// whole time through the gateway when each was mapped afresh). Blocks of every size come from
// the allocator's heaps, whose free ends go back to the system only past kKeptFreeEnd; what a
// burst of large bodies leaves is handed back by give_back_freed_memory once it is over.
// Called once at start, before threads are made. False when the allocator refused a setting.
bool keep_freed_memory_for_reuse();

// The free end a heap keeps for reuse: room for the blocks of the largest body the gateway takes
// by default (32 MiB) and of its redacted copy.
inline constexpr std::size_t kKeptFreeEnd = std::size_t{80} << 20;

// Notes that the calling thread's own heap took large work, so that the next
// give_back_freed_memory also gives back that heap's free end (see there). Cheap after the first
// call on a thread between two give-backs.
void mark_heap_for_give_back();

// Hands the free pages the allocator holds, in every arena, back to the system, with the free
// ends of the heaps marked since the last call. Takes some milliseconds on a large heap: for
// after a burst of large work, not for every request.
void give_back_freed_memory();
// How many give-backs have run so far in this process.
std::uint64_t give_backs_so_far();

// Asks the system to back the whole huge pages (2 MiB) inside [data, data + size) with huge
// pages, where it gives them on request: a body-sized block is mapped afresh for every large
// request, and a fault per 4 KiB page of it cost more than the request's own work (tens of
// microseconds each on a virtual machine, 30 to 60 ms per 8 MiB). For room about to be written
// whole; blocks below kHugeRoom, and systems without such pages, are left as they are.
inline constexpr std::size_t kHugeRoom = std::size_t{8} << 20;
void prefer_huge_pages(void* data, std::size_t size);

// The capacity to reserve for a string of `size` bytes or more that is then handed to
// prefer_huge_pages, so that its block lies on whole huge pages from its first byte to its last:
// Linux (6.7 on) starts a fresh mapping on a huge page when the mapping's length is a multiple
// of them, and the allocator maps a block with 16 bytes of its own (the string adds one for its
// end). A body-sized block otherwise began and ended in 4 KiB pages, up to 1,000 faults a block.
// Sizes below kHugeRoom come back as they are.
std::size_t huge_room(std::size_t size);

}  // namespace kelp_platform
