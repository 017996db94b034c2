#include "platform/latest_wait.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <mutex>

namespace kelp {

namespace net = boost::asio;

namespace {

// The meeting point of the waiting task and the waking publisher: whichever comes second
// resumes the task, on the task's own executor.
struct Waiter {
  std::mutex mu;
  bool fired = false;
  std::function<void()> resume;  // posts the waiting task's completion to its executor

  void fire() {
    std::function<void()> r;
    {
      std::lock_guard lock(mu);
      fired = true;
      r.swap(resume);
    }
    if (r) r();
  }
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
  auto waiter = std::make_shared<Waiter>();
  if (signal->on_change(seen, [waiter] { waiter->fire(); })) {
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

}  // namespace kelp
