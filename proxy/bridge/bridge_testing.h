#pragma once
// Helpers of the bridge's tests: running one coroutine to its end, and requests as a client
// would send them.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <string>
#include <utility>

#include "proxy/http/body_testing.h"
#include "proxy/http/http_message.h"

namespace kelp_proxy::bridge_testing {

template <class T>
T run_sync(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return f.get();
}

using kelp_proxy::testing::request_of;

inline std::string body_of(const HttpResponse& r) {
  const std::string* s = std::get_if<std::string>(&r.body);
  return s ? *s : std::string("(streamed)");
}

}  // namespace kelp_proxy::bridge_testing
