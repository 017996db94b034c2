#include "proxy/gateway/after_quiet.h"

#include <boost/asio/steady_timer.hpp>
#include <mutex>

namespace kelp_proxy {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

struct AfterQuiet::State {
  Clock::duration quiet;
  std::function<void()> action;
  std::mutex mu;
  Clock::time_point last;
  std::uint64_t armed = 0;  // the pending wait's number, 0 for none
  std::uint64_t waits = 0;
};

namespace {

// Ends the wait numbered `wait` when the last handler holding it goes, run or dropped.
std::shared_ptr<void> disarm_at_end(const std::shared_ptr<AfterQuiet::State>& s, std::uint64_t wait) {
  return std::shared_ptr<void>(nullptr, [s, wait](void*) {
    std::lock_guard lock(s->mu);
    if (s->armed == wait) s->armed = 0;
  });
}

void wait_for_quiet(std::shared_ptr<AfterQuiet::State> s, std::shared_ptr<net::steady_timer> timer,
                    std::shared_ptr<void> disarm) {
  {
    std::lock_guard lock(s->mu);
    timer->expires_at(s->last + s->quiet);
  }
  timer->async_wait([s, timer, disarm](const boost::system::error_code& ec) mutable {
    if (ec) return;
    bool again = false;
    {
      std::lock_guard lock(s->mu);
      again = Clock::now() < s->last + s->quiet;  // noted again meanwhile: wait on from there
      if (!again) s->armed = 0;                   // a note from now on starts a new wait
    }
    if (again) return wait_for_quiet(std::move(s), std::move(timer), std::move(disarm));
    s->action();
  });
}

}  // namespace

AfterQuiet::AfterQuiet(Clock::duration quiet, std::function<void()> action) : s_(std::make_shared<State>()) {
  s_->quiet = quiet;
  s_->action = std::move(action);
}

void AfterQuiet::note(const net::any_io_executor& executor) {
  std::uint64_t wait = 0;
  {
    std::lock_guard lock(s_->mu);
    s_->last = Clock::now();
    if (s_->armed != 0) return;
    wait = s_->armed = ++s_->waits;
  }
  wait_for_quiet(s_, std::make_shared<net::steady_timer>(executor), disarm_at_end(s_, wait));
}

}  // namespace kelp_proxy
