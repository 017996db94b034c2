#pragma once
// The async runtime the gateway and the core's tasks run on: a fixed number of event loops, each
// served by a worker thread of its own, and a separate pool for blocking work (document
// conversion, process listing). A loop's handlers run on its one thread, so a connection kept on
// one loop never waits on a lock or a wake-up shared with the others; the servers spread their
// connections over the loops (ConnectionSpread). A worker that must do a long piece of CPU work
// in place says so through cpu_bound: another thread takes over its loop for as long as the work
// runs, so that loop's other connections go on being served; the other loops are not touched.
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace kelp_proxy {

class Runtime {
 public:
  // `workers` loops (at least 1), each with its thread; `blocking_threads` (at least 1) the
  // blocking pool.
  Runtime(unsigned workers, unsigned blocking_threads);
  ~Runtime();  // stop(), then waits for every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first loop: where the program's own tasks run. Its sibling loops are found from it
  // (loops_of), so a server started on it serves on all of them.
  boost::asio::any_io_executor executor() const;
  boost::asio::any_io_executor blocking() const;

  // Ends the loops: running handlers finish, queued ones are dropped with the loops. Any thread.
  void stop();
  // Waits for the worker and pool threads to end (after stop()). Not from a worker.
  void join();

  // The worker threads that currently serve a loop (not inside cpu_bound), and all threads ever
  // started for the loops; for tests.
  unsigned serving() const;
  unsigned threads() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The loops of the Runtime that `executor` runs on, the first loop first; `executor` alone when
// it belongs to no Runtime.
std::vector<boost::asio::any_io_executor> loops_of(const boost::asio::any_io_executor& executor);

// Hands a server's new connections to the loops of the Runtime its acceptor runs on: each to the
// loop with the fewest of the server's connections open (the next one round among equals), so
// long streams do not pile up on one loop while another idles. Used from the accepting task only;
// the places it hands out may be given back from any thread.
class ConnectionSpread {
 public:
  explicit ConnectionSpread(const boost::asio::any_io_executor& acceptor_executor);

  struct Place {
    boost::asio::any_io_executor loop;
    // Held for the connection's life; dropping it gives the place back.
    std::shared_ptr<void> held;
  };
  Place pick();

 private:
  struct Counts;
  std::vector<boost::asio::any_io_executor> loops_;
  std::shared_ptr<Counts> counts_;
  std::size_t next_ = 0;
};

// A strand for one connection's handlers on `loop`, over the loop's own executor where it is an
// io_context's: a strand over the type-erased executor is too large for the erased executor's
// inline storage, so every copy of the socket's executor (dozens per request, in each read,
// write and wake-up) would allocate and go through a second erased call. Any other executor is
// wrapped as it is.
boost::asio::any_io_executor connection_strand(const boost::asio::any_io_executor& loop);

namespace detail {
struct LoopThreads;

// While it lives, the calling worker is taken out of its loop and another thread serves in its
// place; on any other thread it does nothing.
class BlockingScope {
 public:
  BlockingScope();
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  LoopThreads* loop_;
};
}  // namespace detail

// Runs `work` in place on the calling thread and gives back its result. On a worker of a
// Runtime, another thread serves that worker's loop meanwhile; elsewhere the work simply runs.
template <class F>
decltype(auto) cpu_bound(F&& work) {
  detail::BlockingScope scope;
  return std::forward<F>(work)();
}

}  // namespace kelp_proxy
