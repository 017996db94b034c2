#pragma once
// Threads whose work can always wait (diagnostic files, clean-ups): marked so, they take the
// processor only when request work does not need it, and never preempt it when woken.

namespace kelp_platform {

// Marks the calling thread as background work (Linux: SCHED_BATCH, which is never given the
// processor by a wake-up, at nice 10 or nicer). False when the system refused; the thread runs on as it was.
bool make_background_thread();

}  // namespace kelp_platform
