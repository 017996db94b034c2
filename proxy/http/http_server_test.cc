// The server as a whole: where its connections are served.
#include "proxy/http/http_server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proxy/http/runtime.h"
#include "testing/eventually.h"

namespace kelp_proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The thread that served the request, as text.
std::string thread_name() {
  std::ostringstream out;
  out << std::this_thread::get_id();
  return out.str();
}

// One keep-alive request on `s`: the body of the answer.
std::string get(tcp::socket& s) {
  asio::write(s, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  std::string got;
  asio::read_until(s, asio::dynamic_buffer(got), "\r\n\r\n");
  const std::size_t head_end = got.find("\r\n\r\n") + 4;
  const std::size_t at = got.find("Content-Length: ");
  const std::size_t length = at < head_end ? std::stoul(got.substr(at + 16)) : 0;
  while (got.size() < head_end + length) {
    char buf[256];
    got.append(buf, s.read_some(asio::buffer(buf)));
  }
  return got.substr(head_end, length);
}

// Connections open at the same time are spread evenly over the runtime's loops, each served
// through its life on its loop's one thread; closing the listener stops new ones and leaves the
// open ones served.
TEST(Listener, SpreadsConnectionsOverTheLoopsAndKeepsEachOnOne) {
  Runtime rt(2, 1);
  auto bound = Listener::bind(rt.executor(), kelp_platform::IpAddress::v4(127, 0, 0, 1), 0);
  ASSERT_TRUE(bound) << bound.error();
  auto listener = std::make_shared<Listener>(std::move(*bound));
  const std::uint16_t port = *listener->local_port();
  Handler handler = [](HttpRequest) -> asio::awaitable<HttpResponse> {
    co_return HttpResponse::whole(200, "text/plain", thread_name());
  };
  asio::co_spawn(rt.executor(), listener->serve(std::move(handler)), asio::detached);

  asio::io_context io;
  std::vector<tcp::socket> clients;
  std::map<std::string, int> per_thread;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back(io).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ++per_thread[get(clients.back())];
  }
  ASSERT_EQ(per_thread.size(), 2u);
  for (const auto& [thread, connections] : per_thread) EXPECT_EQ(connections, 2) << thread;
  for (int round = 0; round < 3; ++round)
    for (auto& c : clients) EXPECT_EQ(per_thread.count(get(c)), 1u) << "a connection moved to another thread";

  listener->close();
  EXPECT_TRUE(kelp_testing::eventually([&] {
    tcp::socket late(io);
    boost::system::error_code ec;
    late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    return ec.failed();
  }));
  for (auto& c : clients) EXPECT_EQ(per_thread.count(get(c)), 1u);
}

}  // namespace
}  // namespace kelp_proxy
