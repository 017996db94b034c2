#pragma once
// HTTP/1.1 connections of the gateway, on Beast, over any stream whose lowest layer is a
// beast::tcp_stream (which keeps the time limits): the gateway's plain connections and the
// desktop interception's decrypted ones. A request's head is read first and its body only when
// the road asks for it (a paused gateway refuses without taking the body in), answers are
// written whole or as chunks while they are produced, and a client that goes away during a
// streamed answer is noticed at once.
//
// Internal: included only by .cc files, each instantiating serve_http1_on for its own stream.
#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <type_traits>

#include "net/text.h"
#include "platform/memory_reuse.h"
#include "proxy/http/server_wire.h"

namespace kelp_proxy::wire {

namespace http = beast::http;
using namespace net::experimental::awaitable_operators;



namespace http1 {

// Bytes of a pipelined next request kept while an answer streams.
constexpr std::size_t kPipelineCap = 64 * 1024;
// What is read and dropped, at most, while a connection closes: enough for a browser still
// sending a body refused as too large (10 MiB and more), whose answer a reset would destroy.
constexpr std::size_t kLingerBytes = std::size_t{32} << 20;
// The longest pause between two reads while closing (never longer than the head's time limit):
// a browser on a busy machine can stall for a second or more in the middle of an upload.
constexpr std::chrono::milliseconds kLingerIdle{5000};

using Clock = std::chrono::steady_clock;

template <class Stream>
struct Connection {
  Connection(Stream s, beast::flat_buffer b, const ServerOptions& o)
      : stream(std::move(s)), buffer(std::move(b)), options(o), watch(stream.get_executor()) {}

  Stream stream;
  beast::flat_buffer buffer;
  const ServerOptions& options;

  // The request being served.
  std::optional<http::request_parser<http::empty_body>> head;
  bool body_taken = false;   // the road asked for the body
  bool body_whole = false;   // and all of it was read

  // The time limit of what the connection waits for now (max: none), and when the watch
  // (keep_time) looks next.
  Clock::time_point until = Clock::time_point::max();
  Clock::time_point looks = Clock::time_point::max();
  net::steady_timer watch;
};

// The TCP stream under `stream` (itself for a plain connection).
template <class Stream>
auto& lowest(Stream& stream) {
  return beast::get_lowest_layer(stream);
}

// The connection's time limits are kept by one watch of its own (keep_time), not by the stream,
// whose timer Beast arms and cancels around every read and write: a system call or two each,
// several per request. Setting or lifting a limit notes a time; the watch's timer moves only
// when a limit falls before the time it is set for, so a request's reads and writes leave it
// alone. A limit that runs out closes the connection, which ends the read or write under way.
template <class Stream>
void time_limit(Connection<Stream>& c, Clock::duration d) {
  c.until = Clock::now() + d;
  if (c.until < c.looks) {
    c.looks = c.until;
    c.watch.expires_at(c.looks);  // wakes the watch, which waits again for the new time
  }
}

template <class Stream>
void no_time_limit(Connection<Stream>& c) {
  c.until = Clock::time_point::max();
}

// Runs beside the connection until it ends, and is then cancelled.
template <class Stream>
net::awaitable<void> keep_time(Connection<Stream>& c) {
  for (;;) {
    c.watch.expires_at(c.looks);
    auto [ec] = co_await c.watch.async_wait(kTuple);
    const net::cancellation_state state = co_await net::this_coro::cancellation_state;
    if (state.cancelled() != net::cancellation_type::none) co_return;
    if (ec && ec != net::error::operation_aborted) co_return;
    if (Clock::now() >= c.until) {
      // The connection is over; the watch waits to be cancelled with it, so that whatever the
      // connection is doing ends through the closed socket and not by being cancelled.
      boost::system::error_code ignored;
      lowest(c.stream).socket().close(ignored);
      c.until = Clock::time_point::max();
    }
    c.looks = c.until;
  }
}

inline bool has_body(const http::request_parser<http::empty_body>& p) {
  return p.chunked() || (p.content_length() && *p.content_length() > 0);
}

template <class Stream>
class Http1Body final : public RequestBody {
 public:
  explicit Http1Body(Connection<Stream>& c) : c_(c) {}

  net::awaitable<kelp::expected<std::string, BodyError>> collect(std::size_t limit) override {
    if (c_.body_taken || !c_.head) co_return kelp::unexpected(BodyError::broken);
    c_.body_taken = true;
    http::request_parser<http::empty_body>& head = *c_.head;
    if (!has_body(head)) {
      c_.body_whole = true;
      co_return std::string();
    }
    // A declared length over the limit is refused before a byte of the body is read.
    if (head.content_length() && *head.content_length() > limit) co_return kelp::unexpected(BodyError::too_large);
    if (auto expect = head.get()[http::field::expect]; kelp_net::iequals(expect, "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      time_limit(c_, c_.options.write_timeout);
      auto [ec, n] = co_await net::async_write(c_.stream, net::buffer(kContinue), kTuple);
      if (ec) co_return kelp::unexpected(BodyError::broken);
    }
    if (!head.chunked()) co_return co_await read_sized(static_cast<std::size_t>(*head.content_length()));
    http::request_parser<http::string_body> body(std::move(head));
    c_.head.reset();
    body.body_limit(limit);  // chunked bodies are counted as they arrive
    while (!body.is_done()) {
      time_limit(c_, c_.options.body_timeout);
      auto [ec, n] = co_await http::async_read_some(c_.stream, c_.buffer, body, kTuple);
      if (ec == http::error::body_limit) co_return kelp::unexpected(BodyError::too_large);
      if (ec) co_return kelp::unexpected(BodyError::broken);
    }
    no_time_limit(c_);
    c_.body_whole = true;
    co_return std::move(body.release().body());
  }

  std::optional<std::uint64_t> declared_length() const override {
    if (!c_.head || c_.head->chunked()) return std::nullopt;
    return c_.head->content_length() ? *c_.head->content_length() : 0;
  }

  // Pieces through a parser that writes into the piece itself, so the chunked framing is taken
  // off and nothing but the piece being handed on is held.
  net::awaitable<kelp::expected<std::optional<std::string>, BodyError>> next(std::size_t limit) override {
    static constexpr std::size_t kPiece = std::size_t{64} << 10;
    if (!piecewise_) {
      if (c_.body_taken || !c_.head) co_return kelp::unexpected(BodyError::broken);
      c_.body_taken = true;
      http::request_parser<http::empty_body>& head = *c_.head;
      if (!has_body(head)) {
        c_.body_whole = true;
        co_return std::nullopt;
      }
      if (head.content_length() && *head.content_length() > limit) co_return kelp::unexpected(BodyError::too_large);
      if (auto expect = head.get()[http::field::expect]; kelp_net::iequals(expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        time_limit(c_, c_.options.write_timeout);
        auto [ec, n] = co_await net::async_write(c_.stream, net::buffer(kContinue), kTuple);
        if (ec) co_return kelp::unexpected(BodyError::broken);
      }
      piecewise_.emplace(std::move(head));
      c_.head.reset();
      piecewise_->body_limit(limit);
    }
    auto& p = *piecewise_;
    if (p.is_done()) co_return std::nullopt;
    // Reads as large as a piece: the buffer holds only the room the head needed, a few KiB, and
    // every piece handed on costs the upstream a pause and a resumption.
    c_.buffer.reserve(kPiece);
    std::string piece(kPiece, '\0');
    for (;;) {
      p.get().body().data = piece.data();
      p.get().body().size = piece.size();
      time_limit(c_, c_.options.body_timeout);
      auto [ec, n] = co_await http::async_read_some(c_.stream, c_.buffer, p, kTuple);
      if (ec == http::error::need_buffer) ec = {};
      if (ec == http::error::body_limit) co_return kelp::unexpected(BodyError::too_large);
      if (ec) co_return kelp::unexpected(BodyError::broken);
      const std::size_t got = piece.size() - p.get().body().size;
      // No time limit runs while the reader is away: it may wait on a slow upstream.
      no_time_limit(c_);
      if (p.is_done()) {
        c_.body_whole = true;
        c_.buffer.shrink_to_fit();  // a kept-alive connection keeps no body-sized room
      }
      if (got > 0) {
        piece.resize(got);
        co_return std::move(piece);
      }
      if (p.is_done()) co_return std::nullopt;
    }
  }

 private:
  // A body of declared length goes straight from the socket into the string that is handed on,
  // in reads as large as the socket has ready. Through the parser every byte would be copied
  // from the read buffer into the body in steps of 64 KiB, each a resumption of this coroutine,
  // which is most of the cost of taking in a body of a few MiB.
  // Room grows with the bytes that arrive, from a modest first block: a head declaring 32 MiB
  // that sends 100 bytes costs the first block, not the declared length, while it waits. Each
  // step doubles, and once the client has sent an eighth of what it declared the room jumps to
  // the whole length: the last move holds the old block beside the new one, and an eighth
  // keeps that within 1.125 times the body, where doubling to the end would hold 1.5 times.
  // Doubling stops at half of kHugeRoom too: a body past 32 MiB then jumps from 4 MiB to its
  // whole length (the old block beside it still within an eighth), in place of one more step of
  // 8 MiB filled, copied out and held for nothing.
  net::awaitable<kelp::expected<std::string, BodyError>> read_sized(std::size_t length) {
    static constexpr std::size_t kFirstBlock = std::size_t{256} << 10;
    c_.head.reset();
    std::string out;
    // Each block the body grows into is written whole: a large one on huge pages where it can,
    // asked for before what came so far is copied into it.
    auto grow = [&out](std::size_t size) {
      if (size > out.capacity()) {
        std::string larger;
        larger.reserve(kelp_platform::huge_room(size));
        kelp_platform::prefer_huge_pages(larger.data(), larger.capacity());
        larger.append(out);
        out.swap(larger);
      }
      out.resize(size);
    };
    // What came with the head; anything past the body is the next request's and stays.
    std::size_t have = std::min(length, c_.buffer.size());
    grow(std::min(length, std::max(kFirstBlock, have)));
    net::buffer_copy(net::buffer(out.data(), have), c_.buffer.data());
    c_.buffer.consume(have);
    while (have < length) {
      if (have == out.size()) {
        const bool last = out.size() * 8 >= length || out.size() * 2 >= kelp_platform::kHugeRoom;
        grow(last ? length : std::min(length, out.size() * 2));
      }
      time_limit(c_, c_.options.body_timeout);
      auto [ec, n] = co_await c_.stream.async_read_some(net::buffer(out.data() + have, out.size() - have), kTuple);
      if (ec) co_return kelp::unexpected(BodyError::broken);
      have += n;
    }
    no_time_limit(c_);
    c_.body_whole = true;
    co_return out;
  }

  Connection<Stream>& c_;
  std::optional<http::request_parser<http::buffer_body>> piecewise_;
};

template <class Message>
void copy_headers(const HttpResponse& r, Message& m) {
  for (const Header& h : r.headers) {
    if (h.name == "content-length" || h.name == "transfer-encoding" || h.name == "connection") continue;
    m.insert(h.name, h.value);
  }
}

// Waits until the client closes its side or the connection breaks. Bytes of a pipelined request
// go to the buffer; past a cap the watch only waits.
// On a plain connection the socket is read past the stream's time limit, which belongs to the
// writes; an encrypted one can only be read through its own layer.
template <class Stream>
net::awaitable<void> watch_gone(Connection<Stream>& c) {
  for (;;) {
    auto [ec, n] = co_await [&] {
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>)
        return c.stream.socket().async_read_some(c.buffer.prepare(4096), kTuple);
      else
        return c.stream.async_read_some(c.buffer.prepare(4096), kTuple);
    }();
    if (ec) co_return;
    c.buffer.commit(n);
    if (c.buffer.size() >= kPipelineCap) {
      net::steady_timer never(c.stream.get_executor(), net::steady_timer::time_point::max());
      co_await never.async_wait(kTuple);
      co_return;
    }
  }
}

// The body piece by piece; false when the answer broke off or could not be written.
template <class Stream>
net::awaitable<bool> pump(Connection<Stream>& c, BodyStream& body, bool chunked) {
  for (;;) {
    auto piece = co_await body.next();
    if (!piece) co_return false;
    if (!*piece) break;
    time_limit(c, c.options.write_timeout);
    if (chunked) {
      auto [ec, n] = co_await net::async_write(c.stream, http::make_chunk(net::buffer(**piece)), kTuple);
      if (ec) co_return false;
    } else {
      auto [ec, n] = co_await net::async_write(c.stream, net::buffer(**piece), kTuple);
      if (ec) co_return false;
    }
  }
  if (chunked) {
    time_limit(c, c.options.write_timeout);
    auto [ec, n] = co_await net::async_write(c.stream, http::make_chunk_last(), kTuple);
    if (ec) co_return false;
  }
  no_time_limit(c);
  co_return true;
}

// Writes the answer; false when the connection cannot carry another request.
template <class Stream>
net::awaitable<bool> respond(Connection<Stream>& c, HttpResponse& r, unsigned version, bool head_request, bool keep_alive) {
  const auto status = static_cast<http::status>(r.status);
  const bool no_body = head_request || bodiless_status(r.status);

  if (auto* whole = std::get_if<std::string>(&r.body); whole && !no_body && !whole->empty()) {
    // Head and body in one write: one system call, and one segment for the client to wake for.
    http::response<http::string_body> m{status, version};
    copy_headers(r, m);
    m.content_length(whole->size());
    m.keep_alive(keep_alive);
    m.body() = std::move(*whole);
    time_limit(c, c.options.write_timeout);
    auto [ec, n] = co_await http::async_write(c.stream, m, kTuple);
    if (ec) co_return false;
    no_time_limit(c);
    co_return keep_alive;
  }
  if (auto* whole = std::get_if<std::string>(&r.body)) {  // a head alone
    http::response<http::empty_body> m{status, version};
    copy_headers(r, m);
    if (!bodiless_status(r.status)) m.content_length(whole->size());
    m.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> sr{m};
    time_limit(c, c.options.write_timeout);
    auto [ec, n] = co_await http::async_write_header(c.stream, sr, kTuple);
    if (ec) co_return false;
    no_time_limit(c);
    co_return keep_alive;
  }

  auto& body = std::get<std::unique_ptr<BodyStream>>(r.body);
  // HTTP/1.0 has no chunks: the body ends with the connection.
  const bool chunked = version >= 11 && !no_body;
  if (!chunked) keep_alive = keep_alive && no_body;
  http::response<http::empty_body> m{status, version};
  copy_headers(r, m);
  if (chunked) m.chunked(true);
  m.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> sr{m};
  time_limit(c, c.options.write_timeout);
  auto [ec, n] = co_await http::async_write_header(c.stream, sr, kTuple);
  if (ec) co_return false;
  no_time_limit(c);
  if (no_body) co_return keep_alive;

  // The body is dropped (and a streamed exchange recorded as the client's leaving) as soon as
  // the client goes away, even while the provider is still silent.
  auto done = co_await (pump(c, *body, chunked) || watch_gone(c));
  if (done.index() != 0 || !std::get<0>(done)) co_return false;
  co_return keep_alive;
}

template <class Stream>
net::awaitable<void> answer_bad_request(Connection<Stream>& c, http::status status) {
  http::response<http::empty_body> m{status, 11};
  m.content_length(0);
  m.keep_alive(false);
  time_limit(c, c.options.write_timeout);
  co_await http::async_write(c.stream, m, kTuple);
}

// Closes gently: input the client sent and nobody read would make the close a reset, which
// can destroy the answer before the client reads it. So the sending side closes first and what
// still arrives is read and dropped until the client closes too, pauses too long, sends too
// much, or the connection's linger time is up: a client that keeps trickling bytes is still
// let go of once that time has passed.
// An encrypted connection closes the same way underneath, without a closing alert: the answers
// are framed, so the client loses nothing.
template <class Stream>
net::awaitable<void> linger(Connection<Stream>& c) {
  using Clock = std::chrono::steady_clock;
  boost::system::error_code ignored;
  auto& tcp = lowest(c.stream);
  tcp.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  const Clock::time_point until = Clock::now() + c.options.linger_time;
  const Clock::duration idle = std::min<std::chrono::milliseconds>(c.options.header_timeout, kLingerIdle);
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    const Clock::time_point now = Clock::now();
    if (now >= until) break;
    tcp.expires_at(std::min(until, now + idle));
    c.buffer.clear();
    auto [ec, n] = co_await tcp.async_read_some(c.buffer.prepare(16384), kTuple);
    if (ec) break;
    dropped += n;
  }
  tcp.close();
}

template <class Stream>
HttpRequest to_request(Connection<Stream>& c) {
  const auto& h = c.head->get();
  HttpRequest r;
  r.method = std::string(h.method_string());
  r.target = std::string(h.target());
  r.headers.reserve(std::distance(h.begin(), h.end()));
  for (const auto& f : h) r.headers.push_back({kelp_net::ascii_lower(f.name_string()), std::string(f.value())});
  r.body = std::make_unique<Http1Body<Stream>>(c);
  return r;
}

template <class Stream>
net::awaitable<void> serve_requests(Connection<Stream>& c, const Handler& handler) {
  const ServerOptions& options = c.options;
  for (;;) {
    c.head.emplace();
    c.head->header_limit(static_cast<std::uint32_t>(options.header_limit));
    c.head->body_limit(boost::none);  // the road sets its own limit when it reads the body
    c.body_taken = false;
    c.body_whole = false;
    time_limit(c, options.header_timeout);
    auto [ec, n] = co_await http::async_read_header(c.stream, c.buffer, *c.head, kTuple);
    if (ec == http::error::end_of_stream || ec == net::error::eof || ec == beast::error::timeout ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted)
      break;
    if (ec == http::error::header_limit) {
      co_await answer_bad_request(c, http::status::request_header_fields_too_large);
      break;
    }
    if (ec) {
      // A request the parser refused gets an answer; a broken connection does not.
      if (ec.category() == http::make_error_code(http::error::bad_target).category())
        co_await answer_bad_request(c, http::status::bad_request);
      break;
    }
    no_time_limit(c);

    const unsigned version = c.head->get().version();
    const bool head_request = c.head->get().method() == http::verb::head;
    bool keep_alive = c.head->get().keep_alive();
    const bool body_expected = has_body(*c.head);

    HttpResponse r = co_await handler(to_request(c));
    // A body the road did not read to its end leaves the connection out of step.
    if (body_expected && !c.body_whole) keep_alive = false;
    c.head.reset();
    const bool again = co_await respond(c, r, version, head_request, keep_alive);
    if (!again) break;
  }
}

}  // namespace http1

template <class Stream>
net::awaitable<void> serve_http1_on(Stream stream, beast::flat_buffer buffer, std::shared_ptr<const Handler> handler,
                                    ServerOptions options) {
  using namespace http1;
  Connection<Stream> c(std::move(stream), std::move(buffer), options);
  co_await (serve_requests(c, *handler) || keep_time(c));
  co_await linger(c);
}

}  // namespace kelp_proxy::wire
