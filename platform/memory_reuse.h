#pragma once
// How the process allocator treats large freed blocks.

namespace kelp_platform {

// Keeps freed blocks of up to a few MiB in the process for the next request, in place of
// handing each back to the system and faulting fresh pages in for the next body of that size;
// on a virtual machine those faults cost more than the gateway's own work on a 2 MiB body.
// Larger blocks get mappings of their own, which go back to the system when freed, so a burst
// of large bodies does not leave the process at its peak.
// Called once at start, before threads are made. False when the allocator refused a setting.
bool keep_freed_memory_for_reuse();

// Notes that the calling thread's own heap took large work, so that the next
// give_back_freed_memory also gives back that heap's free end (see there). Cheap after the first
// call on a thread between two give-backs.
void mark_heap_for_give_back();

// Hands the free pages the allocator holds, in every arena, back to the system, with the free
// ends of the heaps marked since the last call. Takes some milliseconds on a large heap: for
// after a burst of large work, not for every request.
void give_back_freed_memory();

}  // namespace kelp_platform
