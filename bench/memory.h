#pragma once
// The process's resident memory, for the benchmarks that report a peak.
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

}  // namespace kelp_bench
