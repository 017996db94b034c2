#pragma once
// How many processors this program may run on: the calling thread's affinity (what `taskset` or
// a container's cpuset allows), not how many the machine has. Threads sized by the machine's
// count would crowd a program that was given two of eight cores.
namespace kelp_platform {

// At least 1.
unsigned usable_cores();

}  // namespace kelp_platform
