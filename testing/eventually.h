#pragma once
// Waits for something another thread does: true as soon as `done()` holds, false when it still
// does not after `limit`.
#include <chrono>
#include <thread>

namespace kelp_testing {

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace kelp_testing
