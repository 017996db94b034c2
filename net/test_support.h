#pragma once
// Test helpers for code that uses the HTTP client: run a coroutine to its end on a loop of its
// own, and fetch a whole answer.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>

#include "net/client.h"

namespace kelp_net {

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context ioc;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline void run(boost::asio::awaitable<void> task) {
  boost::asio::io_context ioc;
  std::exception_ptr failure;
  boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
}

struct Fetched {
  int status = 0;
  Headers headers;
  std::string url;
  std::string body;
  int chunks = 0;
  std::optional<Error> error;
  bool failed_at_send = false;
};

inline boost::asio::awaitable<Fetched> fetch(Client client, Request request) {
  Fetched got;
  auto r = co_await client.send(std::move(request));
  if (!r) {
    got.error = r.error();
    got.failed_at_send = true;
    co_return got;
  }
  got.status = r->status();
  got.headers = r->headers();
  got.url = r->url();
  for (;;) {
    auto chunk = co_await r->next();
    if (!chunk) {
      got.error = chunk.error();
      break;
    }
    if (!*chunk) break;
    got.body += **chunk;
    ++got.chunks;
  }
  co_return got;
}

}  // namespace kelp_net
