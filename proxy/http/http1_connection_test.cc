// The HTTP/1.1 connection as a client on the wire sees it, and what it costs the server.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "platform/memory_reuse.h"
#include "proxy/http/http_server.h"
#include "testing/eventually.h"

// The largest single allocation this program has made since the last reset: how a test sees
// what a connection reserves while it waits for a body.
// Also how many allocations fell in a window of sizes a test names.
namespace {
std::atomic<std::size_t> g_largest{0};
std::atomic<std::size_t> g_window_from{0}, g_window_to{0}, g_in_window{0};
void note_allocation(std::size_t n) {
  std::size_t seen = g_largest.load(std::memory_order_relaxed);
  while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  if (n >= g_window_from.load(std::memory_order_relaxed) && n < g_window_to.load(std::memory_order_relaxed))
    g_in_window.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

void* operator new(std::size_t n) {
  note_allocation(n);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kelp_proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// How the road takes the body: whole, or piece by piece as a road that passes it on does.
enum class Taking { whole, pieces };

// A server on a loopback port whose one road takes the body in, up to `limit` bytes, and answers
// with its size (413 past the limit).
class BodyServer {
 public:
  explicit BodyServer(std::size_t limit = std::size_t{64} << 20, ServerOptions options = {},
                      Taking taking = Taking::whole) {
    auto bound = Listener::bind(io_.get_executor(), kelp_platform::IpAddress::v4(127, 0, 0, 1), 0);
    if (!bound) throw std::runtime_error(bound.error());
    listener_.emplace(std::move(*bound));
    port_ = *listener_->local_port();
    Handler handler = [this, limit, taking](HttpRequest req) -> asio::awaitable<HttpResponse> {
      if (taking == Taking::pieces) co_return co_await take_pieces(*req.body, limit);
      auto body = co_await req.body->collect(limit);
      if (!body && body.error() == BodyError::too_large) co_return HttpResponse::whole(413, "text/plain", "too large");
      if (!body) co_return HttpResponse::whole(400, "text/plain", "broken");
      received_ = *body;
      co_return HttpResponse::whole(200, "text/plain", std::to_string(body->size()));
    };
    asio::co_spawn(io_, listener_->serve(std::move(handler), options), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BodyServer() {
    asio::post(io_, [this] { listener_->close(); });
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  // The last body the road took in; read only once its answer has come.
  const std::string& received() const { return received_; }
  // How many pieces it came in, when taken piece by piece.
  std::size_t pieces() const { return pieces_; }

 private:
  // Waits a moment first, so that a client that sends its whole body at once has it all in the
  // socket by the time the first piece is read.
  asio::awaitable<HttpResponse> take_pieces(RequestBody& body, std::size_t limit) {
    asio::steady_timer settle(io_, 50ms);
    co_await settle.async_wait(asio::use_awaitable);
    received_.clear();
    pieces_ = 0;
    for (;;) {
      auto piece = co_await body.next(limit);
      if (!piece) co_return HttpResponse::whole(400, "text/plain", "broken");
      if (!*piece) break;
      received_ += **piece;
      ++pieces_;
    }
    co_return HttpResponse::whole(200, "text/plain", std::to_string(received_.size()));
  }

  asio::io_context io_;
  std::optional<Listener> listener_;
  std::uint16_t port_ = 0;
  std::string received_;
  std::size_t pieces_ = 0;
  std::thread thread_;
};

std::string read_answer(tcp::socket& s) {
  std::string got;
  char buf[4096];
  boost::system::error_code ec;
  // The answer is small and whole; read until its body's end or the server closes.
  while (got.find("\r\n\r\n") == std::string::npos || got.substr(got.find("\r\n\r\n") + 4).empty()) {
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
  }
  return got;
}

// A client that declares a large body and sends a little of it costs the server about what it
// sent, not what it declared; the rest, sent later in pieces, still makes the whole body.
TEST(Http1Connection, BodyRoomGrowsWithTheBytesThatArriveNotTheDeclaredLength) {
  BodyServer server;
  constexpr std::size_t kDeclared = std::size_t{24} << 20;
  std::string body(kDeclared, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7919) % 26);

  asio::io_context client_io;
  tcp::socket s(client_io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  g_largest = 0;
  const std::string head =
      "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kDeclared) + "\r\n\r\n";
  asio::write(s, asio::buffer(head + body.substr(0, 100)));

  // The server has taken the head and made room for the body when an allocation the size of a
  // first block shows; it must not be anywhere near the declared length.
  ASSERT_TRUE(kelp_testing::eventually([] { return g_largest.load() >= (std::size_t{128} << 10); }, 5s));
  std::this_thread::sleep_for(50ms);
  EXPECT_LT(g_largest.load(), std::size_t{1} << 20) << "room reserved for a body that has not arrived";

  // The rest in uneven pieces: the room grows as they come and every byte lands in its place.
  std::size_t at = 100;
  for (std::size_t piece = 1000; at < body.size(); piece = piece * 3 + 17) {
    const std::size_t n = std::min(piece, body.size() - at);
    asio::write(s, asio::buffer(body.data() + at, n));
    at += n;
  }
  const std::string answer = read_answer(s);
  ASSERT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), std::to_string(kDeclared));
  EXPECT_TRUE(server.received() == body);
}

// A body larger than four times kHugeRoom is read into doubling rooms below it and then into one
// of its whole length: never into a block of kHugeRoom or more on the way, filled only to be
// copied out again. Every byte still lands in its place.
TEST(Http1Connection, ALargeBodyGrowsIntoItsWholeLengthWithoutAMappedBlockOnTheWay) {
  BodyServer server;
  const std::size_t declared = 4 * kelp_platform::kHugeRoom + 12345;
  std::string body(declared, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7919) % 26);

  asio::io_context client_io;
  tcp::socket s(client_io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  g_in_window = 0;
  g_window_to = declared;  // the road's own copy of the body, and the room itself, are longer
  g_window_from = kelp_platform::kHugeRoom;
  const std::string head =
      "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n";
  asio::write(s, asio::buffer(head));
  asio::write(s, asio::buffer(body));
  const std::string answer = read_answer(s);
  g_window_from = g_window_to = 0;
  ASSERT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  EXPECT_TRUE(server.received() == body);
  EXPECT_EQ(g_in_window.load(), 0u) << "a block of kHugeRoom or more, smaller than the body, was taken on the way";
}

// A client that stops short of the length it declared, at any point of the room's growth (before
// the first block fills, where doubling stops and the room jumps to the whole length, just after,
// well inside the whole), has its body refused as broken, never handed on cut or waited for.
TEST(Http1Connection, ABodyThatStopsShortOfItsLengthIsBrokenWhereverItStops) {
  BodyServer server;
  const std::size_t declared = 4 * kelp_platform::kHugeRoom + 12345;
  const std::size_t stops[] = {0, 100, kelp_platform::kHugeRoom / 2, kelp_platform::kHugeRoom / 2 + 1, declared / 2,
                               declared - 1};
  const std::string body(declared, 'b');
  for (const std::size_t sent : stops) {
    SCOPED_TRACE(sent);
    asio::io_context client_io;
    tcp::socket s(client_io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    const std::string head =
        "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n";
    asio::write(s, asio::buffer(head));
    asio::write(s, asio::buffer(body.data(), sent));
    s.shutdown(tcp::socket::shutdown_send);
    const std::string answer = read_answer(s);
    EXPECT_NE(answer.find("HTTP/1.1 400"), std::string::npos) << answer.substr(0, 200);
  }
}

// A body already in the socket is handed on in pieces as large as a piece allows, not in the
// few KiB the head's reading left room for: each piece costs an upstream that streams the body
// a pause and a resumption. Chunked framing is taken off either way.
TEST(Http1Connection, ABodyAlreadySentIsHandedOnInLargePieces) {
  BodyServer server(std::size_t{64} << 20, ServerOptions{}, Taking::pieces);
  std::string body(std::size_t{60} << 10, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 31) % 26);
  struct Case {
    const char* name;
    std::string request;
  };
  char size_hex[16];
  std::snprintf(size_hex, sizeof size_hex, "%zx", body.size());
  const Case cases[] = {
      {"declared length",
       "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
      {"chunked", "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size_hex) +
                      "\r\n" + body + "\r\n0\r\n\r\n"},
  };
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::write(s, asio::buffer(c.request));
    const std::string answer = read_answer(s);
    ASSERT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
    EXPECT_TRUE(server.received() == body);
    EXPECT_LE(server.pieces(), 3u);
  }
}

// A client still sending a body the server refused at its head. The server answers 413 at once
// and takes in the rest; the client reads the answer when it has sent everything.
struct RefusedUpload {
  tcp::socket s;
  explicit RefusedUpload(asio::io_context& io, std::uint16_t port, std::size_t declared) : s(io) {
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const std::string head =
        "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n";
    asio::write(s, asio::buffer(head));
  }
  // False once the server has let go of the connection (the write met a reset).
  bool send(std::size_t n) {
    const std::string piece(n, 'x');
    boost::system::error_code ec;
    asio::write(s, asio::buffer(piece), ec);
    return !ec;
  }
};

// A browser on a busy machine stalls in the middle of an upload for longer than a second; the
// server must still be taking in the refused body when it goes on, so that the client sends it
// all, reads the whole 413 and then an orderly end, not a reset.
TEST(Http1Connection, ARefusedUploadThatStallsKeepsItsAnswerAndAnOrderlyClose) {
  BodyServer server(std::size_t{1} << 20);
  asio::io_context io;
  constexpr std::size_t kDeclared = std::size_t{8} << 20;
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  RefusedUpload c(io, server.port(), kDeclared);
  std::size_t sent = 0;
  bool intact = true;
  for (int stall = 0; stall < 2 && intact; ++stall) {
    for (std::size_t i = 0; i < 16 && intact; ++i, sent += kPiece) intact = c.send(kPiece);
    std::this_thread::sleep_for(1500ms);
  }
  for (; sent < kDeclared && intact; sent += kPiece) intact = c.send(kPiece);
  EXPECT_TRUE(intact) << "the server let go after " << sent << " bytes";
  boost::system::error_code ec;
  c.s.shutdown(tcp::socket::shutdown_send, ec);

  std::string got;
  char buf[4096];
  while (!ec) {
    const std::size_t n = c.s.read_some(asio::buffer(buf), ec);
    got.append(buf, n);
  }
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got;
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "too large");
}

// What a closing connection takes in is bounded in time as well as in bytes: a client that keeps
// trickling the rest of a refused body is let go once the linger time is up.
TEST(Http1Connection, ATricklingClientIsLetGoWhenTheLingerTimeIsUp) {
  ServerOptions options;
  options.linger_time = 1s;
  BodyServer server(std::size_t{1} << 20, options);
  asio::io_context io;
  RefusedUpload c(io, server.port(), std::size_t{8} << 20);
  const auto started = std::chrono::steady_clock::now();
  bool open = true;
  while (open && std::chrono::steady_clock::now() - started < 10s) {
    open = c.send(1);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(open) << "still taken in after 10 s";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

}  // namespace
}  // namespace kelp_proxy
