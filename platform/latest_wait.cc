#include "platform/latest_wait.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/weak_list.h"

namespace kelp {

namespace net = boost::asio;

namespace {

// The meeting point of the waiting task and the waking publisher: whichever comes second
// resumes the task, on the task's own executor. A loop that shuts down first drops the task.
struct Waiter {
  std::mutex mu;
  bool fired = false;
  bool dropped = false;          // the task's loop has shut down: nothing is resumed any more
  std::function<void()> resume;  // posts the waiting task's completion to its executor

  void fire() {
    // Posted under the lock: the loop's guard takes it before letting the loop go, so a post
    // never reaches a loop that has ended.
    std::lock_guard lock(mu);
    fired = true;
    if (dropped || !resume) return;
    std::function<void()> r;
    r.swap(resume);
    r();
  }

  // The parked completion, taken away for good.
  std::function<void()> drop() {
    std::lock_guard lock(mu);
    dropped = true;
    std::function<void()> r;
    r.swap(resume);
    return r;
  }
};

// One per loop: the tasks parked on channels there. A channel outlives the loops that wait on it
// (the core outlives the runtime), so as the loop shuts down each parked task is destroyed while
// the loop still stands, and a later update or close finds no one to post to.
class WaitGuard : public net::execution_context::service {
 public:
  using key_type = WaitGuard;
  static inline net::execution_context::id id;

  explicit WaitGuard(net::execution_context& context) : service(context) {}

  // False once the loop shuts down.
  bool enter(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    parked_.add(w);
    return true;
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Waiter>> parked;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      parked = parked_.take();
    }
    for (const auto& weak : parked) {
      if (auto w = weak.lock()) {
        auto frame = w->drop();
        frame = nullptr;  // the suspended task, destroyed outside the waiter's lock
      }
    }
  }

  std::mutex mu_;
  bool closed_ = false;
  WeakList<Waiter> parked_;
};

// The completion handler (move-only) behind a copyable call that posts it.
template <class Handler>
std::function<void()> poster(Handler handler) {
  auto h = std::make_shared<Handler>(std::move(handler));
  return [h] {
    auto ex = net::get_associated_executor(*h);
    net::post(ex, [h]() mutable { std::move (*h)(); });
  };
}

}  // namespace

net::awaitable<bool> wait_changed(std::shared_ptr<ChangeSignal> signal, std::uint64_t seen) {
  auto ex = co_await net::this_coro::executor;
  WaitGuard& guard = net::use_service<WaitGuard>(net::query(ex, net::execution::context));
  auto waiter = std::make_shared<Waiter>();
  if (guard.enter(waiter) && signal->on_change(seen, [waiter] { waiter->fire(); })) {
    // Named, not built inside the co_await operand: g++ 12 destroys such a temporary twice.
    auto initiate = [waiter](auto handler) {
      std::function<void()> resume = poster(std::move(handler));
      std::unique_lock lock(waiter->mu);
      if (waiter->fired) {
        lock.unlock();
        resume();
        return;
      }
      waiter->resume = std::move(resume);
    };
    auto woken = net::async_initiate<const net::use_awaitable_t<>, void()>(std::move(initiate), net::use_awaitable);
    co_await std::move(woken);
  }
  co_return signal->version() != seen;
}

net::awaitable<bool> ChangePacer::wait(std::shared_ptr<ChangeSignal> signal, std::uint64_t seen) {
  // The pause comes before the wait: a task kept busy then wakes once per gap, for the timer,
  // and finds the changes of the gap waiting.
  if (last_ && std::chrono::steady_clock::now() < *last_ + gap_) {
    const auto ex = co_await net::this_coro::executor;
    net::steady_timer pause(ex, *last_ + gap_);
    auto paused = pause.async_wait(net::as_tuple(net::use_awaitable));
    (void)co_await std::move(paused);
  }
  auto changed = wait_changed(std::move(signal), seen);
  const bool news = co_await std::move(changed);
  last_ = std::chrono::steady_clock::now();
  co_return news;
}

}  // namespace kelp
