#include "proxy/http/runtime.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kelp_proxy {

namespace asio = boost::asio;

// Threads of the loop are serving (running handlers), blocked (inside cpu_bound) or parked
// (spare, waiting to be asked). `serving - excess` is kept at `target`: a worker that blocks
// brings a parked or new thread in; one that comes back leaves an excess that the next thread
// to finish a handler takes, parking itself.
struct Runtime::Impl {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  asio::thread_pool pool;
  const unsigned target;

  mutable std::mutex mu;
  std::condition_variable cv;
  unsigned serving = 0;
  unsigned parked = 0;
  unsigned wake = 0;  // parked threads asked to serve again
  std::atomic<unsigned> excess{0};
  bool stopping = false;
  unsigned started = 0;
  std::vector<std::thread> threads;

  Impl(unsigned workers, unsigned blocking_threads)
      : pool(std::max(1u, blocking_threads)), target(std::max(1u, workers)) {}

  // With `mu` held.
  void bring_one() {
    ++serving;
    if (parked > wake) {
      ++wake;
      cv.notify_one();
    } else {
      ++started;
      threads.emplace_back([this] { main(); });
    }
  }

  void enter() {
    std::lock_guard lock(mu);
    --serving;
    if (stopping) return;
    if (excess.load(std::memory_order_relaxed) > 0) {
      excess.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    bring_one();
  }

  void leave() {
    std::lock_guard lock(mu);
    ++serving;
    excess.fetch_add(1, std::memory_order_relaxed);
  }

  // After a handler: whether this thread is the one to step back.
  bool retire() {
    if (excess.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard lock(mu);
    if (excess.load(std::memory_order_relaxed) == 0) return false;
    excess.fetch_sub(1, std::memory_order_relaxed);
    --serving;
    ++parked;
    return true;
  }

  void main();
};

namespace {
thread_local Runtime::Impl* t_current = nullptr;
thread_local bool t_blocking = false;  // inside cpu_bound already: nested calls change nothing
}

void Runtime::Impl::main() {
  t_current = this;
  for (;;) {
    bool retired = false;
    while (ioc.run_one() > 0) {
      if (retire()) {
        retired = true;
        break;
      }
    }
    std::unique_lock lock(mu);
    if (!retired) return;  // the loop was stopped
    cv.wait(lock, [&] { return wake > 0 || stopping; });
    --parked;
    if (stopping) return;
    --wake;
  }
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : impl_(std::make_unique<Impl>(workers, blocking_threads)) {
  std::lock_guard lock(impl_->mu);
  for (unsigned i = 0; i < impl_->target; ++i) impl_->bring_one();
}

Runtime::~Runtime() {
  stop();
  join();
}

asio::any_io_executor Runtime::executor() const { return impl_->ioc.get_executor(); }
asio::any_io_executor Runtime::blocking() const { return impl_->pool.get_executor(); }

void Runtime::stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->work.reset();
  impl_->ioc.stop();
  impl_->pool.stop();
}

void Runtime::join() {
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lock(impl_->mu);
      batch.swap(impl_->threads);
    }
    if (batch.empty()) break;
    for (std::thread& t : batch)
      if (t.joinable()) t.join();
  }
  impl_->pool.join();
}

unsigned Runtime::serving() const {
  std::lock_guard lock(impl_->mu);
  return impl_->serving - impl_->excess.load(std::memory_order_relaxed);
}

unsigned Runtime::threads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->started;
}

namespace detail {

BlockingScope::BlockingScope() : runtime_(t_blocking ? nullptr : t_current) {
  if (!runtime_) return;
  t_blocking = true;
  runtime_->enter();
}

BlockingScope::~BlockingScope() {
  if (!runtime_) return;
  runtime_->leave();
  t_blocking = false;
}

}  // namespace detail

}  // namespace kelp_proxy
