#include "proxy/http/runtime.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/client.h"

namespace kelp_proxy {

namespace asio = boost::asio;

namespace detail {

// An event loop whose execution_context can be shut down apart from its destruction: the
// Runtime shuts every loop down before it destroys any, since a coroutine parked on one loop may
// hold a socket or timer of another.
class LoopContext : public asio::io_context {
 public:
  void shut_down() { shutdown(); }
};

// One loop and its threads. Threads are serving (running handlers), blocked (inside cpu_bound)
// or parked (spare, waiting to be asked). `serving - excess` is kept at one: a worker that blocks
// brings a parked or new thread in; one that comes back leaves an excess that the next thread to
// finish a handler takes, parking itself.
struct LoopThreads {
  LoopContext ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};

  mutable std::mutex mu;
  std::condition_variable cv;
  unsigned serving = 0;
  unsigned parked = 0;
  unsigned wake = 0;  // parked threads asked to serve again
  std::atomic<unsigned> excess{0};
  bool stopping = false;
  unsigned started = 0;
  std::vector<std::thread> threads;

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

  void stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    work.reset();
    ioc.stop();
  }

  void join() {
    for (;;) {
      std::vector<std::thread> batch;
      {
        std::lock_guard lock(mu);
        batch.swap(threads);
      }
      if (batch.empty()) break;
      for (std::thread& t : batch)
        if (t.joinable()) t.join();
    }
  }

  void main();
};

namespace {

thread_local LoopThreads* t_current = nullptr;
thread_local bool t_blocking = false;  // inside cpu_bound already: nested calls change nothing

// Kept in each loop of a Runtime: the executors of all its loops, so that whoever holds one loop
// can spread work over the others.
class Siblings : public asio::execution_context::service {
 public:
  using key_type = Siblings;
  static inline asio::execution_context::id id;

  explicit Siblings(asio::execution_context& context) : service(context) {}  // never made so: use_service needs it
  Siblings(asio::execution_context& context, std::vector<asio::any_io_executor> loops)
      : service(context), loops(std::move(loops)) {}

  const std::vector<asio::any_io_executor> loops;

 private:
  void shutdown() override {}
};

}  // namespace

void LoopThreads::main() {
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

}  // namespace detail

struct Runtime::Impl {
  std::vector<std::unique_ptr<detail::LoopThreads>> loops;
  std::optional<asio::thread_pool> pool;

  // The pool first, then every loop's services and queued work while all the loops still stand.
  ~Impl() {
    pool.reset();
    for (auto& loop : loops) loop->ioc.shut_down();
  }
};

Runtime::Runtime(unsigned workers, unsigned blocking_threads) : impl_(std::make_unique<Impl>()) {
  impl_->pool.emplace(std::max(1u, blocking_threads));
  const unsigned n = std::max(1u, workers);
  std::vector<asio::any_io_executor> executors;
  for (unsigned i = 0; i < n; ++i) {
    impl_->loops.push_back(std::make_unique<detail::LoopThreads>());
    // A loop runs its queued handlers one at a time (a worker back from cpu_bound only finishes
    // the handler it was in before one of the two threads steps back), so the upstream
    // exchanges it awaits can run on it too, with no hand-over to a client thread.
    kelp_net::run_transfers_on(impl_->loops.back()->ioc);
    executors.emplace_back(impl_->loops.back()->ioc.get_executor());
  }
  for (auto& loop : impl_->loops) {
    asio::make_service<detail::Siblings>(loop->ioc, executors);
    std::lock_guard lock(loop->mu);
    loop->bring_one();
  }
}

Runtime::~Runtime() {
  stop();
  join();
}

asio::any_io_executor Runtime::executor() const { return impl_->loops.front()->ioc.get_executor(); }
asio::any_io_executor Runtime::blocking() const { return impl_->pool->get_executor(); }

void Runtime::stop() {
  for (auto& loop : impl_->loops) loop->stop();
  impl_->pool->stop();
}

void Runtime::join() {
  for (auto& loop : impl_->loops) loop->join();
  impl_->pool->join();
}

unsigned Runtime::serving() const {
  unsigned n = 0;
  for (const auto& loop : impl_->loops) {
    std::lock_guard lock(loop->mu);
    n += loop->serving - loop->excess.load(std::memory_order_relaxed);
  }
  return n;
}

unsigned Runtime::threads() const {
  unsigned n = 0;
  for (const auto& loop : impl_->loops) {
    std::lock_guard lock(loop->mu);
    n += loop->started;
  }
  return n;
}

std::vector<asio::any_io_executor> loops_of(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  if (!asio::has_service<detail::Siblings>(context)) return {executor};
  const auto& loops = asio::use_service<detail::Siblings>(context).loops;
  if (loops.empty()) return {executor};
  return loops;
}

struct ConnectionSpread::Counts {
  explicit Counts(std::size_t n) : open(n) {}
  std::vector<std::atomic<int>> open;
};

ConnectionSpread::ConnectionSpread(const asio::any_io_executor& acceptor_executor)
    : loops_(loops_of(acceptor_executor)), counts_(std::make_shared<Counts>(loops_.size())) {}

ConnectionSpread::Place ConnectionSpread::pick() {
  const std::size_t n = loops_.size();
  std::size_t best = next_ % n;
  int least = counts_->open[best].load(std::memory_order_relaxed);
  for (std::size_t i = 1; i < n; ++i) {
    const std::size_t k = (next_ + i) % n;
    const int open = counts_->open[k].load(std::memory_order_relaxed);
    if (open < least) {
      least = open;
      best = k;
    }
  }
  next_ = best + 1;
  std::atomic<int>& slot = counts_->open[best];
  slot.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<void> held(static_cast<void*>(&slot), [counts = counts_](void* p) {
    static_cast<std::atomic<int>*>(p)->fetch_sub(1, std::memory_order_relaxed);
  });
  return {loops_[best], std::move(held)};
}

asio::any_io_executor connection_strand(const asio::any_io_executor& loop) {
  if (const auto* own = loop.target<asio::io_context::executor_type>()) return asio::make_strand(*own);
  return asio::make_strand(loop);
}

namespace detail {

BlockingScope::BlockingScope() : loop_(t_blocking ? nullptr : t_current) {
  if (!loop_) return;
  t_blocking = true;
  loop_->enter();
}

BlockingScope::~BlockingScope() {
  if (!loop_) return;
  loop_->leave();
  t_blocking = false;
}

}  // namespace detail

}  // namespace kelp_proxy
