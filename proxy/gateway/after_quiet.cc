#include "proxy/gateway/after_quiet.h"

#include <boost/asio/steady_timer.hpp>
#include <mutex>

namespace kelp_proxy {

namespace net = boost::asio;
using Clock = AfterQuiet::Clock;

struct AfterQuiet::State {
  Clock::duration quiet;
  std::function<void()> action;
  std::shared_ptr<Time> time;
  std::mutex mu;
  Clock::time_point last;
  std::uint64_t armed = 0;  // the pending wait's number, 0 for none
  std::uint64_t waits = 0;
};

namespace {

class SteadyTime final : public AfterQuiet::Time {
 public:
  Clock::time_point now() override { return Clock::now(); }
  void wait_until(const net::any_io_executor& executor, Clock::time_point at, std::function<void()> then) override {
    auto timer = std::make_shared<net::steady_timer>(executor, at);
    timer->async_wait([timer, then = std::move(then)](const boost::system::error_code& ec) {
      if (!ec) then();
    });
  }
};

// Ends the wait numbered `wait` when the last handler holding it goes, run or dropped.
std::shared_ptr<void> disarm_at_end(const std::shared_ptr<AfterQuiet::State>& s, std::uint64_t wait) {
  return std::shared_ptr<void>(nullptr, [s, wait](void*) {
    std::lock_guard lock(s->mu);
    if (s->armed == wait) s->armed = 0;
  });
}

void wait_for_quiet(std::shared_ptr<AfterQuiet::State> s, net::any_io_executor executor, std::shared_ptr<void> disarm) {
  Clock::time_point at;
  {
    std::lock_guard lock(s->mu);
    at = s->last + s->quiet;
  }
  AfterQuiet::Time& time = *s->time;
  time.wait_until(executor, at, [s, executor, disarm]() mutable {
    bool again = false;
    {
      std::lock_guard lock(s->mu);
      again = s->time->now() < s->last + s->quiet;  // noted again meanwhile: wait on from there
      if (!again) s->armed = 0;                     // a note from now on starts a new wait
    }
    if (again) return wait_for_quiet(std::move(s), std::move(executor), std::move(disarm));
    s->action();
  });
}

}  // namespace

std::shared_ptr<AfterQuiet::Time> AfterQuiet::steady_time() {
  static const auto time = std::make_shared<SteadyTime>();
  return time;
}

AfterQuiet::AfterQuiet(Clock::duration quiet, std::function<void()> action, std::shared_ptr<Time> time)
    : s_(std::make_shared<State>()) {
  s_->quiet = quiet;
  s_->action = std::move(action);
  s_->time = std::move(time);
}

void AfterQuiet::note(const net::any_io_executor& executor) {
  std::uint64_t wait = 0;
  {
    std::lock_guard lock(s_->mu);
    s_->last = s_->time->now();
    if (s_->armed != 0) return;
    wait = s_->armed = ++s_->waits;
  }
  wait_for_quiet(s_, executor, disarm_at_end(s_, wait));
}

}  // namespace kelp_proxy
