#pragma once
// The time the vault stamps its entries with and expires them by, handed to it as an object so
// that tests can move it.
#include <cstdint>
#include <memory>

namespace kelp_vault {

// Safe to share between threads.
class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the Unix epoch, 0 when the clock reads earlier.
  virtual std::int64_t now() const = 0;
};

// The system's wall clock.
std::shared_ptr<const Clock> system_clock();

}  // namespace kelp_vault
