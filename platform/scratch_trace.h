#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
namespace scratch {
struct Mark { const char* what; std::int64_t ns; };
inline Mark marks[1 << 16];
inline std::atomic<unsigned> next{0};
inline std::atomic<bool> on{false};
inline std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
inline void mark(const char* what) {
  if (!on.load(std::memory_order_relaxed)) return;
  unsigned i = next.fetch_add(1) & 0xffff;
  marks[i] = {what, now()};
}
}  // namespace scratch
