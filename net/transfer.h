#pragma once
// Internal to the client: the state one exchange shares between the client's own thread, which
// fills it, and the caller's coroutine, which waits on it and takes the body out of it.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/client.h"
#include "platform/weak_list.h"

namespace kelp_net::detail {

struct Transfer;
struct Driver;

// The caller's event loop as the client thread sees it. A loop can be destroyed while one of its
// coroutines still waits on a transfer the client thread is filling (a program ending with an
// answer in flight). Nothing may be posted to it after that, and the waiting coroutine, whose
// frame may own the loop's sockets, must be destroyed while the loop's services still stand: the
// loop's guard (client.cc) closes it and destroys such waiters as the loop shuts down.
struct Loop {
  std::atomic<bool> open{true};
  std::mutex mu;
  kelp::WeakList<Transfer> waiting;  // under mu: transfers that waited on this loop
};

// A caller suspended until the transfer changes; resumed on its own executor with true, or with
// false when its wait was cancelled.
struct Waiter {
  boost::asio::any_completion_handler<void(bool)> handler;
  boost::asio::any_io_executor executor;  // tracks work, so the caller's loop keeps running
  boost::asio::cancellation_slot slot;
  std::shared_ptr<Loop> loop;
};

// Resumes the waiter on its executor. Called with the transfer's `mu` held, so the loop's
// shutdown, which takes that lock, cannot pass between the check that the loop is open and the post.
void wake(Waiter w, bool changed);

struct Transfer {
  // Runs the exchange; set before it is submitted, never changed after.
  std::shared_ptr<Driver> driver;
  std::mutex mu;
  // Filled once by the client thread when the final answer's headers are complete.
  bool headers_ready = false;
  int status = 0;
  int http_version = 0;
  Headers headers;
  std::string url;
  // Body bytes not yet taken by the reader.
  std::string body;
  bool paused = false;     // the client thread stopped reading because `body` was full
  bool done = false;       // the body ended normally
  std::optional<Error> error;
  bool abandoned = false;  // the reader went away; the client thread drops the exchange
  // A streamed request body: the client thread takes bytes from `upload` and asks for the next
  // piece through `upload_wanted`; the waiting coroutine reads it from the source.
  bool upload_wanted = false;
  std::string upload;
  std::size_t upload_at = 0;  // bytes of `upload` already taken
  bool upload_end = false;
  std::optional<std::string> upload_error;  // the source broke off, with its text
  bool streamed = false;  // set before the transfer is submitted: the body comes from a source
  std::optional<Waiter> waiter;
  // The loop the reader waits from, and its context, once it has waited.
  std::shared_ptr<Loop> loop;
  const void* loop_context = nullptr;

  // Called with `mu` held after a change: resumes the waiter, if any. One whose loop is shutting
  // down stays where it is, for that shutdown to destroy.
  void wake_waiter(bool changed) {
    if (!waiter || !waiter->loop->open.load()) return;
    Waiter w = std::move(*waiter);
    waiter.reset();
    wake(std::move(w), changed);
  }
};

// The caller's side of a streamed request body; only the awaiting coroutine touches it.
struct Upload {
  std::shared_ptr<BodySource> source;
  std::optional<std::uint64_t> length;
  std::uint64_t fed = 0;
};

}  // namespace kelp_net::detail
