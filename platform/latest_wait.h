#pragma once
// Waiting for a latest-value channel inside an async task without holding a thread: the task is
// resumed on its own executor by the channel's next update or close. A loop that shuts down
// while a task waits destroys the task with it, so the channel may outlive the loop.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "platform/latest.h"

namespace kelp {

// Returns once a version other than `seen` exists (true) or the channel is closed without one
// (false); at once when either holds already.
boost::asio::awaitable<bool> wait_changed(std::shared_ptr<ChangeSignal> signal, std::uint64_t seen);

// The same for a subscriber, from the version it took last.
template <class T>
boost::asio::awaitable<bool> wait_changed(const typename Latest<T>::Subscriber& subscriber) {
  return wait_changed(subscriber.signal(), subscriber.seen());
}

}  // namespace kelp
