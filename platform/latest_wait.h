#pragma once
// Waiting for a latest-value channel inside an async task without holding a thread: the task is
// resumed on its own executor by the channel's next update or close. A loop that shuts down
// while a task waits destroys the task with it, so the channel may outlive the loop.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/latest.h"

namespace kelp {

// Returns once a version other than `seen` exists (true) or the channel is closed without one
// (false); at once when either holds already.
boost::asio::awaitable<bool> wait_changed(std::shared_ptr<ChangeSignal> signal, std::uint64_t seen);

// For a task that acts on every change of a busy channel, such as the status, which changes with
// every request: waits like wait_changed, but returns no sooner than `gap` after its previous
// return. The first change after a quiet spell comes at once; those that follow within the gap
// are gathered into one return at its end, so the task wakes a few times a second at most. Not
// safe for concurrent use: one per task.
class ChangePacer {
 public:
  explicit ChangePacer(std::chrono::steady_clock::duration gap) : gap_(gap) {}
  boost::asio::awaitable<bool> wait(std::shared_ptr<ChangeSignal> signal, std::uint64_t seen);

 private:
  std::chrono::steady_clock::duration gap_;
  std::optional<std::chrono::steady_clock::time_point> last_;  // the previous return
};

// The same for a subscriber, from the version it took last.
template <class T>
boost::asio::awaitable<bool> wait_changed(const typename Latest<T>::Subscriber& subscriber) {
  return wait_changed(subscriber.signal(), subscriber.seen());
}

}  // namespace kelp
