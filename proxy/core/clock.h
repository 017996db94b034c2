#pragma once
// Wall-clock time as the proxy counts it, replaceable so that tests can move time by hand.
#include <cstdint>
#include <functional>

namespace kelp_proxy {

// Milliseconds since the Unix epoch.
using Clock = std::function<std::int64_t()>;

// The system clock in milliseconds since the Unix epoch; 0 when it reads earlier.
std::int64_t wall_clock_ms();

}  // namespace kelp_proxy
