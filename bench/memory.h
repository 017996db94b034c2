#pragma once
// The process's resident memory, for the benchmarks that report a peak.
#include <malloc.h>

#include <fstream>
#include <string>
#include <string_view>

namespace kelp_bench {

// In MiB: the current size ("VmRSS:"), or the peak since the last reset ("VmHWM:").
inline double memory_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  return 0;
}
// Sets the peak to the current size.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
// The current size once the allocator has handed back what it keeps freed, and the peak reset
// to it: what an earlier step freed is not counted as held by the next.
inline double trimmed_base() {
  ::malloc_trim(0);
  const double base = memory_mib("VmRSS:");
  reset_peak();
  return base;
}

}  // namespace kelp_bench
