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
  using Clock = std::chrono::steady_clock;

  // The clock the quiet is measured on, and the waits on it: the steady clock and the loop's
  // timers (steady_time), or in a test a clock that moves only when the test moves it.
  class Time {
   public:
    virtual ~Time() = default;
    virtual Clock::time_point now() = 0;
    // Runs `then` on `executor` once now() has reached `at`. A wait that its loop drops unrun (the
    // loop ended) destroys `then` unrun.
    virtual void wait_until(const boost::asio::any_io_executor& executor, Clock::time_point at,
                            std::function<void()> then) = 0;
  };
  static std::shared_ptr<Time> steady_time();

  AfterQuiet(Clock::duration quiet, std::function<void()> action, std::shared_ptr<Time> time = steady_time());

  // Any thread. The action runs on `executor`; while a wait is pending, further notes only move
  // its end. A wait that its loop drops unrun (the loop ended) lets the next note start anew.
  void note(const boost::asio::any_io_executor& executor);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace kelp_proxy
