#pragma once
// Wall-clock time as the proxy counts it, replaceable so that tests can move time by hand.
#include <cstdint>
#include <functional>

namespace kelp_proxy {

// Milliseconds since the Unix epoch.
using Clock = std::function<std::int64_t()>;

// The system clock in milliseconds since the Unix epoch; 0 when it reads earlier.
std::int64_t wall_clock_ms();

namespace web {
// Milliseconds on the monotonic clock since the first call in this process. The ages and time
// limits of the chat-site protection are measured on it, so a change of the system time neither
// expires a session early nor keeps a draft alive.
std::uint64_t mono_ms();
}  // namespace web

}  // namespace kelp_proxy
