#pragma once
// Work to do once a burst is over: each `note` says the burst goes on, and the action runs once
// `quiet` has passed without another. The gateway gives the allocator's free pages back to the
// system this way after large bodies, once, instead of after each.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace kelp_proxy {

class AfterQuiet {
 public:
  AfterQuiet(std::chrono::steady_clock::duration quiet, std::function<void()> action);

  // Any thread. The action runs on `executor`; while a wait is pending, further notes only move
  // its end. A wait that its loop drops unrun (the loop ended) lets the next note start anew.
  void note(const boost::asio::any_io_executor& executor);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace kelp_proxy
