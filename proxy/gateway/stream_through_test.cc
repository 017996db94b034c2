// Mode off passes a request body to the provider as it arrives, never held whole: what the
// provider sees, what a body that breaks off leaves behind, and how much a slow provider lets a
// fast client push into the gateway.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <thread>

#include "proxy/gateway/gateway_test_support.h"
#include "proxy/gateway/raw_client.h"

namespace kelp_proxy {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

void mode_off(kelp_config::Settings& s) {
  s.behavior.mode = kelp_config::Mode::off;
  s.proxy.max_body_mb = 16;
}

// Bytes that are not JSON, so nothing could have parsed them on the way.
std::string bytes_of(std::size_t n) {
  std::string b(n, '\0');
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
  return b;
}

std::string chunked(std::string_view body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string_view p = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", p.size());
    out += size;
    out += p;
    out += "\r\n";
  }
  return out;
}

TEST(GatewayStreamThrough, BodiesArriveWholeOrNotAtAll) {
  Gateway g(provider, mode_off);
  const std::string host = "Host: " + g.address + "\r\nContent-Type: application/octet-stream\r\n";
  const std::string head = "POST /openai/v1/chat/completions HTTP/1.1\r\n" + host;
  const std::string big = bytes_of(std::size_t{8} << 20);
  struct Case {
    const char* name;
    std::string request;
    bool cut;            // the client goes away after sending `request`
    const char* status;  // the answer's status line, when one is expected
    bool reaches;        // the provider sees the whole body
  };
  const Case cases[] = {
      {"8 MiB with its length", head + "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, false,
       "HTTP/1.1 200", true},
      {"8 MiB chunked", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(big, 100'003) + "0\r\n\r\n", false,
       "HTTP/1.1 200", true},
      {"cut mid-way, with its length",
       head + "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big.substr(0, big.size() / 2), true,
       nullptr, false},
      {"cut mid-way, chunked", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(big.substr(0, 3 << 20), 65536),
       true, nullptr, false},
      {"declared over the limit", head + "Content-Length: " + std::to_string(17u << 20) + "\r\n\r\n", false,
       "HTTP/1.1 413", false},
      {"chunked past the limit",
       head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(bytes_of(17u << 20), 1 << 20) + "0\r\n\r\n", false,
       "HTTP/1.1 413", false},
  };
  std::size_t records = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g.fake.forget_seen();
    {
      RawClient client(g.port);
      std::thread writer([&] { client.send(c.request); });
      std::string answer;
      if (!c.cut) answer = client.read_until("\r\n\r\n", 90s);  // 8 MiB under sanitizers on a busy machine
      writer.join();
      if (c.cut) {
        client.close();
        std::this_thread::sleep_for(300ms);
      } else {
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer.substr(0, 200);
      }
    }
    ++records;
    if (c.reaches) {
      ASSERT_EQ(g.fake.seen().size(), 1u);
      EXPECT_TRUE(g.fake.seen()[0].body == big);  // no 8 MiB dump on failure
    } else {
      EXPECT_TRUE(g.fake.seen().empty()) << "a cut or refused body reached the provider as a request";
    }
    const ActivityRecord row = g.rows(records).at(0);
    if (c.cut) {
      EXPECT_EQ(row.error, "unreadable_body");
    }
    if (std::string_view(c.status ? c.status : "").ends_with("413")) {
      EXPECT_EQ(row.error, "too_large");
    }
  }
}

// A body declared no larger than one piece is taken in whole before it goes, a larger one
// streams: on either side of that size, and at none, the provider sees the bytes as sent, and a
// small body that breaks off never reaches it.
TEST(GatewayStreamThrough, BodiesOnEitherSideOfTheWholeSizeArriveAsSent) {
  Gateway g(provider, mode_off);
  const std::string head = "POST /openai/v1/chat/completions HTTP/1.1\r\nHost: " + g.address +
                           "\r\nContent-Type: application/octet-stream\r\nContent-Length: ";
  std::size_t records = 0;
  for (const std::size_t size : {std::size_t{0}, std::size_t{64} << 10, (std::size_t{64} << 10) + 1}) {
    SCOPED_TRACE(size);
    g.fake.forget_seen();
    const std::string body = bytes_of(size);
    RawClient client(g.port);
    ASSERT_TRUE(client.send(head + std::to_string(size) + "\r\n\r\n" + body));
    EXPECT_EQ(client.read_until("\r\n\r\n", 20s).rfind("HTTP/1.1 200", 0), 0u);
    ASSERT_EQ(g.fake.seen().size(), 1u);
    EXPECT_TRUE(g.fake.seen()[0].body == body);  // no 64 KiB dump on failure
    ++records;
    EXPECT_EQ(g.rows(records).size(), records);
  }
  g.fake.forget_seen();
  {
    RawClient client(g.port);
    ASSERT_TRUE(client.send(head + "1000\r\n\r\n" + bytes_of(400)));
    client.close();
  }
  const ActivityRecord row = g.rows(++records).at(0);
  EXPECT_EQ(row.error, "unreadable_body");
  EXPECT_TRUE(g.fake.seen().empty()) << "a cut body reached the provider as a request";
}

// A provider that takes nothing in: the client can push only what the sockets on the way and a
// piece or two in the gateway hold, never the body the gateway would otherwise take in whole.
TEST(GatewayStreamThrough, ASlowProviderHoldsTheClientBack) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor stalled(io, {boost::asio::ip::address_v4::loopback(), 0});
  int small = 64 << 10;
  ::setsockopt(stalled.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  boost::asio::ip::tcp::socket held(io);
  std::thread accepter([&] {
    boost::system::error_code ec;
    stalled.accept(held, ec);
  });
  const std::string upstream = "http://127.0.0.1:" + std::to_string(stalled.local_endpoint().port());
  Gateway g(provider, [&](kelp_config::Settings& s) {
    s.behavior.mode = kelp_config::Mode::off;
    s.proxy.max_body_mb = 256;
    s.providers.openai.upstream = upstream;
  });
  constexpr std::size_t kBody = std::size_t{128} << 20;
  RawClient client(g.port);
  client.send("POST /openai/v1/chat/completions HTTP/1.1\r\nHost: " + g.address +
              "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n");
  // Non-blocking sends for a while: what goes out is what the gateway's side took.
  const std::string piece(1 << 20, 'x');
  std::size_t pushed = 0;
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until && pushed < kBody) {
    const ssize_t n = ::send(client.fd(), piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      pushed += static_cast<std::size_t>(n);
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  RecordProperty("pushed_bytes", std::to_string(pushed));
  // Socket buffers on both sides of the gateway are a few MiB each under autotuning.
  EXPECT_LT(pushed, std::size_t{32} << 20);
  client.close();
  boost::system::error_code ec;
  held.close(ec);
  stalled.close(ec);
  accepter.join();
}

}  // namespace
}  // namespace kelp_proxy
