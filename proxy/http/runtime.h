#pragma once
// The async runtime the gateway and the core's tasks run on: one event loop served by a fixed
// number of worker threads, and a separate pool for blocking work (document conversion, process
// listing). A worker that must do a long piece of CPU work in place says so through cpu_bound:
// another thread takes over its share of the loop for as long as the work runs, so the other
// connections go on being served.
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <utility>

namespace kelp_proxy {

class Runtime {
 public:
  // `workers` threads (at least 1) run the loop; `blocking_threads` (at least 1) the blocking pool.
  Runtime(unsigned workers, unsigned blocking_threads);
  ~Runtime();  // stop(), then waits for every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() const;
  boost::asio::any_io_executor blocking() const;

  // Ends the loop: running handlers finish, queued ones are dropped with the loop. Any thread.
  void stop();
  // Waits for the worker and pool threads to end (after stop()). Not from a worker.
  void join();

  // The worker threads that currently serve the loop (not inside cpu_bound), and all threads
  // ever started for it; for tests.
  unsigned serving() const;
  unsigned threads() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

namespace detail {
// While it lives, the calling worker is taken out of the loop and another thread serves in its
// place; on any other thread it does nothing.
class BlockingScope {
 public:
  BlockingScope();
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  Runtime::Impl* runtime_;
};
}  // namespace detail

// Runs `work` in place on the calling thread and gives back its result. On a worker of a
// Runtime, another thread serves the loop meanwhile; elsewhere the work simply runs.
template <class F>
decltype(auto) cpu_bound(F&& work) {
  detail::BlockingScope scope;
  return std::forward<F>(work)();
}

}  // namespace kelp_proxy
