#pragma once
// How the process allocator treats large freed blocks.

namespace kelp_platform {

// Keeps freed blocks of up to some tens of MiB in the process for the next request, in place of
// handing each back to the system and faulting fresh pages in for the next body of that size;
// on a virtual machine those faults cost more than the gateway's own work on a 2 MiB body.
// Called once at start, before threads are made. False when the allocator refused a setting.
bool keep_freed_memory_for_reuse();

}  // namespace kelp_platform
