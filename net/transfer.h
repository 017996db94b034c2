#pragma once
// Internal to the client: the state one exchange shares between the client's own thread, which
// fills it, and the caller's coroutine, which waits on it and takes the body out of it.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <mutex>
#include <optional>
#include <string>

#include "net/client.h"

namespace kelp_net::detail {

// A caller suspended until the transfer changes; resumed on its own executor with true, or with
// false when its wait was cancelled.
struct Waiter {
  boost::asio::any_completion_handler<void(bool)> handler;
  boost::asio::any_io_executor executor;  // tracks work, so the caller's loop keeps running
  boost::asio::cancellation_slot slot;
};

// Resumes the waiter on its executor.
void wake(Waiter w, bool changed);

struct Transfer {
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

  // Called with `mu` held by the client thread after a change: hands back the waiter to wake
  // once the lock is released.
  std::optional<Waiter> take_waiter() {
    std::optional<Waiter> w;
    w.swap(waiter);
    return w;
  }
};

// The caller's side of a streamed request body; only the awaiting coroutine touches it.
struct Upload {
  std::shared_ptr<BodySource> source;
  std::optional<std::uint64_t> length;
  std::uint64_t fed = 0;
};

}  // namespace kelp_net::detail
