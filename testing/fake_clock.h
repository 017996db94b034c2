#pragma once
// A vault clock that stands still until a test moves it.
#include <atomic>
#include <cstdint>

#include "vault/clock.h"

namespace kelp_testing {

class FakeClock final : public kelp_vault::Clock {
 public:
  explicit FakeClock(std::int64_t start) : now_(start) {}
  std::int64_t now() const override { return now_.load(); }
  void set(std::int64_t t) { now_.store(t); }

 private:
  std::atomic<std::int64_t> now_;
};

}  // namespace kelp_testing
