// Cleartext HTTP/2 connections of the gateway (prior knowledge), on nghttp2's session API. Every
// stream's request goes to the handler on a task of its own; request bodies are buffered within
// the stream's flow-control window until the road asks for them, so a refused request costs
// little; answers are sent while they are produced, paced by what the client takes in. All of a
// connection's work runs on its strand, so nghttp2 is never entered from two threads.
#include <charconv>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <map>

#include "proxy/http/server_wire.h"

namespace kelp_proxy::wire {

using net::ip::tcp;
using namespace net::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int32_t kStreamWindow = 1 << 20;         // request bytes a stream may send unasked
constexpr std::int32_t kConnectionWindow = 16 << 20;
constexpr std::uint32_t kMaxStreams = 128;
constexpr std::size_t kOutHigh = 1 << 20;                // answer bytes queued per stream before pausing
constexpr std::size_t kWriteBatch = 64 * 1024;

// A wake-up for one waiter on the connection's strand.
class Event {
 public:
  explicit Event(const net::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
  void notify() { timer_.cancel(); }
  // True when notified; false when `timeout` passed first.
  net::awaitable<bool> wait(std::optional<Clock::duration> timeout = std::nullopt) {
    timer_.expires_at(timeout ? Clock::now() + *timeout : Clock::time_point::max());
    auto [ec] = co_await timer_.async_wait(kTuple);
    co_return ec == net::error::operation_aborted;
  }

 private:
  net::steady_timer timer_;
};

struct Stream {
  std::int32_t id = 0;
  // The request.
  std::string method, path, authority;
  Headers headers;
  std::string body;
  std::size_t unconsumed = 0;  // body bytes not yet given back to the client's window
  bool body_done = false;
  bool collecting = false;
  bool piecewise = false;  // read piece by piece: the window is given back as pieces are taken
  std::size_t taken = 0;   // body bytes already handed to the road
  std::size_t limit = 0;
  bool too_large = false;
  bool discard = false;  // the answer is out; the rest of the body is dropped as it comes
  Event body_event;
  // The answer.
  std::deque<std::string> out;
  std::size_t out_front = 0;  // bytes of out.front() already sent
  std::size_t out_bytes = 0;
  bool out_eof = false;
  bool answered = false;  // the answer is complete on our side
  Event drained;
  Event gone;  // the client closed or reset the stream
  bool closed = false;

  explicit Stream(const net::any_io_executor& ex) : body_event(ex), drained(ex), gone(ex) {}
};

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(tcp::socket socket, std::shared_ptr<const Handler> handler, ServerOptions options)
      : socket_(std::move(socket)),
        handler_(std::move(handler)),
        options_(options),
        write_wake_(socket_.get_executor()),
        watchdog_(socket_.get_executor()) {}

  ~H2Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  net::awaitable<void> run(std::string received);

  // For the request body. Static: g++ 12 built this as a member coroutine whose frame failed
  // before its first statement (a null pointer offset under UBSan).
  static net::awaitable<kelp::expected<std::string, BodyError>> collect(std::shared_ptr<H2Connection> self,
                                                                      std::shared_ptr<Stream> st, std::size_t limit);
  static net::awaitable<kelp::expected<std::optional<std::string>, BodyError>> next_piece(
      std::shared_ptr<H2Connection> self, std::shared_ptr<Stream> st, std::size_t limit);

 private:
  bool start_session();
  void close();
  void wake_writer() { write_wake_.notify(); }
  void give_back(Stream& st);
  static net::awaitable<void> writer(std::shared_ptr<H2Connection> self);
  static net::awaitable<void> guard_time(std::shared_ptr<H2Connection> self);
  static net::awaitable<void> serve_stream(std::shared_ptr<H2Connection> self, std::shared_ptr<Stream> st);
  static net::awaitable<void> pump(std::shared_ptr<H2Connection> self, std::shared_ptr<Stream> st, BodyStream& body);
  static net::awaitable<void> until_gone(std::shared_ptr<Stream> st);
  void submit(Stream& st, int status, const Headers& headers, bool with_body);
  void stream_ended(const std::shared_ptr<Stream>& st);

  // nghttp2 callbacks.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_header(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t, const uint8_t*, size_t, uint8_t,
                       void*);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int on_stream_close(nghttp2_session*, int32_t, uint32_t, void*);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame*, void*);
  static ssize_t read_answer(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*, nghttp2_data_source*, void*);

  Stream* stream_of(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  tcp::socket socket_;
  std::shared_ptr<const Handler> handler_;
  ServerOptions options_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  unsigned serving_ = 0;  // streams handed to the handler and not closed
  Clock::time_point quiet_since_ = Clock::now();
  std::optional<Clock::time_point> write_started_;
  Event write_wake_;
  net::steady_timer watchdog_;
  bool closed_ = false;
};

class H2Body final : public RequestBody {
 public:
  H2Body(std::shared_ptr<H2Connection> conn, std::shared_ptr<Stream> st) : conn_(std::move(conn)), st_(std::move(st)) {}
  net::awaitable<kelp::expected<std::string, BodyError>> collect(std::size_t limit) override {
    return H2Connection::collect(conn_, st_, limit);
  }
  net::awaitable<kelp::expected<std::optional<std::string>, BodyError>> next(std::size_t limit) override {
    return H2Connection::next_piece(conn_, st_, limit);
  }
  std::optional<std::uint64_t> declared_length() const override {
    auto v = first_value(st_->headers, "content-length");
    std::uint64_t n = 0;
    if (!v || v->empty() || std::from_chars(v->data(), v->data() + v->size(), n).ptr != v->data() + v->size())
      return std::nullopt;
    return n;
  }

 private:
  std::shared_ptr<H2Connection> conn_;
  std::shared_ptr<Stream> st_;
};

bool H2Connection::start_session() {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cb, &on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, &on_frame_send);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cb);
    return false;
  }
  // Request bodies are given back to the client's window as the road takes them in.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  const int rv = nghttp2_session_server_new2(&session_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return false;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(options_.header_limit)},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
}

void H2Connection::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) stream_ended(st);
  wake_writer();
  watchdog_.cancel();
}

// The stream is gone for the client: waiters wake, and an answer being pumped is dropped.
void H2Connection::stream_ended(const std::shared_ptr<Stream>& st) {
  if (st->closed) return;
  st->closed = true;
  st->body_event.notify();
  st->drained.notify();
  st->gone.notify();
}

void H2Connection::give_back(Stream& st) {
  if (st.unconsumed == 0 || closed_) return;
  nghttp2_session_consume_stream(session_, st.id, st.unconsumed);
  st.unconsumed = 0;
  wake_writer();
}

net::awaitable<kelp::expected<std::string, BodyError>> H2Connection::collect(std::shared_ptr<H2Connection> self,
                                                                            std::shared_ptr<Stream> st,
                                                                            std::size_t limit) {
  H2Connection& c = *self;
  if (st->collecting) co_return kelp::unexpected(BodyError::broken);
  st->collecting = true;
  st->limit = limit;
  for (;;) {
    if (st->body.size() > limit) st->too_large = true;
    if (st->too_large) {
      st->body.clear();
      st->body.shrink_to_fit();
      co_return kelp::unexpected(BodyError::too_large);
    }
    if (st->body_done) co_return std::move(st->body);
    if (st->closed || c.closed_) co_return kelp::unexpected(BodyError::broken);
    c.give_back(*st);
    if (!co_await st->body_event.wait(c.options_.body_timeout)) co_return kelp::unexpected(BodyError::broken);
  }
}

net::awaitable<kelp::expected<std::optional<std::string>, BodyError>> H2Connection::next_piece(
    std::shared_ptr<H2Connection> self, std::shared_ptr<Stream> st, std::size_t limit) {
  H2Connection& c = *self;
  if (!st->piecewise) {
    if (st->collecting) co_return kelp::unexpected(BodyError::broken);
    st->collecting = true;
    st->piecewise = true;
    st->limit = limit;
  }
  for (;;) {
    if (st->taken + st->body.size() > st->limit) st->too_large = true;
    if (st->too_large) {
      st->body.clear();
      st->body.shrink_to_fit();
      co_return kelp::unexpected(BodyError::too_large);
    }
    if (!st->body.empty()) {
      std::string piece = std::move(st->body);
      st->body.clear();
      st->taken += piece.size();
      c.give_back(*st);  // room for the next piece only now
      co_return piece;
    }
    if (st->body_done) co_return std::nullopt;
    if (st->closed || c.closed_) co_return kelp::unexpected(BodyError::broken);
    c.give_back(*st);
    if (!co_await st->body_event.wait(c.options_.body_timeout)) co_return kelp::unexpected(BodyError::broken);
  }
}

int H2Connection::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<Stream>(self->socket_.get_executor());
  st->id = frame->hd.stream_id;
  self->streams_[st->id] = st;
  nghttp2_session_set_stream_user_data(session, st->id, st.get());
  return 0;
}

int H2Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                            const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream* st = self->stream_of(frame->hd.stream_id);
  if (!st) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    st->method = std::move(v);
  } else if (n == ":path") {
    st->path = std::move(v);
  } else if (n == ":authority") {
    st->authority = std::move(v);
  } else if (!n.starts_with(':')) {
    st->headers.push_back({std::string(n), std::move(v)});
  }
  return 0;
}

int H2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it == self->streams_.end()) return 0;
  std::shared_ptr<Stream> st = it->second;
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    st->body_done = true;
    st->body_event.notify();
  }
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    ++self->serving_;
    // Posted: co_spawn would start the task inline, inside nghttp2's callback.
    net::post(self->socket_.get_executor(), [self = self->shared_from_this(), st] {
      net::co_spawn(self->socket_.get_executor(), serve_stream(self, st), net::detached);
    });
  }
  return 0;
}

int H2Connection::on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                                void* user) {
  auto* self = static_cast<H2Connection*>(user);
  // The connection's window is given back at once; the stream's only as the road reads.
  nghttp2_session_consume_connection(session, len);
  Stream* st = self->stream_of(stream_id);
  if (st && st->discard) {
    nghttp2_session_consume_stream(session, stream_id, len);
    return 0;
  }
  if (!st || st->too_large) return 0;
  if (st->collecting && st->taken + st->body.size() + len > st->limit) {
    st->too_large = true;
  } else {
    st->body.append(reinterpret_cast<const char*>(data), len);
    st->unconsumed += len;
    if (st->collecting && !st->piecewise) self->give_back(*st);
  }
  st->body_event.notify();
  return 0;
}

int H2Connection::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  std::shared_ptr<Stream> st = it->second;
  self->streams_.erase(it);
  self->stream_ended(st);
  return 0;
}

int H2Connection::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it == self->streams_.end() || it->second->body_done) return 0;
  // The answer is complete while the client still sends a body nobody will read. The rest is
  // taken in and dropped: a reset here (allowed, but curl and others then lose the answer they
  // already have) would make a refusal look like a broken connection. The connection's time
  // limits still bound how long this may go on.
  std::shared_ptr<Stream> st = it->second;
  st->discard = true;
  st->body.clear();
  st->body.shrink_to_fit();
  net::post(self->socket_.get_executor(), [self = self->shared_from_this(), st] { self->give_back(*st); });
  return 0;
}

ssize_t H2Connection::read_answer(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                                  nghttp2_data_source* source, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  auto* st = static_cast<Stream*>(source->ptr);
  std::size_t copied = 0;
  while (copied < length && !st->out.empty()) {
    const std::string& front = st->out.front();
    const std::size_t n = std::min(length - copied, front.size() - st->out_front);
    std::memcpy(buf + copied, front.data() + st->out_front, n);
    copied += n;
    st->out_front += n;
    if (st->out_front == front.size()) {
      st->out.pop_front();
      st->out_front = 0;
    }
  }
  st->out_bytes -= copied;
  if (st->out_bytes < kOutHigh) st->drained.notify();
  if (st->out.empty() && st->out_eof) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(copied);
  }
  if (copied == 0) return NGHTTP2_ERR_DEFERRED;
  (void)self;
  return static_cast<ssize_t>(copied);
}

void H2Connection::submit(Stream& st, int status, const Headers& headers, bool with_body) {
  std::vector<nghttp2_nv> nva;
  const std::string code = std::to_string(status);
  auto nv = [](std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  nva.push_back(nv(":status", code));
  for (const Header& h : headers) {
    if (h.name == "content-length" || h.name == "transfer-encoding" || h.name == "connection" ||
        h.name == "keep-alive" || h.name == "upgrade" || h.name == "proxy-connection")
      continue;
    nva.push_back(nv(h.name, h.value));
  }
  nghttp2_data_provider provider;
  provider.source.ptr = &st;
  provider.read_callback = &read_answer;
  nghttp2_submit_response(session_, st.id, nva.data(), nva.size(), with_body ? &provider : nullptr);
  wake_writer();
}

net::awaitable<void> H2Connection::serve_stream(std::shared_ptr<H2Connection> self, std::shared_ptr<Stream> st) {
  // Also when the task ends by cancellation.
  struct Served {
    H2Connection& c;
    ~Served() {
      if (--c.serving_ == 0) c.quiet_since_ = Clock::now();
    }
  } served{*self};
  HttpRequest request;
  request.method = st->method;
  request.target = st->path;
  request.headers = std::move(st->headers);
  // A client of HTTP/2 names the server in :authority, not in a Host field.
  if (!first_value(request.headers, "host") && !st->authority.empty())
    request.headers.insert(request.headers.begin(), Header{"host", st->authority});
  request.body = std::make_unique<H2Body>(self, st);
  const bool head_request = request.method == "HEAD";

  HttpResponse r = co_await (*self->handler_)(std::move(request));
  if (st->closed || self->closed_) co_return;
  const bool no_body = head_request || bodiless_status(r.status);
  if (auto* whole = std::get_if<std::string>(&r.body)) {
    Headers headers = std::move(r.headers);
    if (!bodiless_status(r.status)) headers.push_back({"content-length", std::to_string(whole->size())});
    if (!no_body && !whole->empty()) {
      st->out_bytes = whole->size();
      st->out.push_back(std::move(*whole));
    }
    st->out_eof = true;
    self->submit(*st, r.status, headers, !no_body && st->out_bytes > 0);
    co_return;
  }
  auto& body = std::get<std::unique_ptr<BodyStream>>(r.body);
  self->submit(*st, r.status, r.headers, !no_body);
  if (no_body) co_return;
  // A road still at work when the client goes finishes and records its exchange as usual; an
  // answer being pumped is dropped at once.
  co_await (pump(self, st, *body) || until_gone(st));
}

net::awaitable<void> H2Connection::pump(std::shared_ptr<H2Connection> self, std::shared_ptr<Stream> st,
                                        BodyStream& body) {
  for (;;) {
    auto piece = co_await body.next();
    if (st->closed || self->closed_) co_return;
    if (!piece) {
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
      self->wake_writer();
      co_return;
    }
    if (*piece) {
      st->out_bytes += (*piece)->size();
      st->out.push_back(std::move(**piece));
    } else {
      st->out_eof = true;
    }
    nghttp2_session_resume_data(self->session_, st->id);
    self->wake_writer();
    if (st->out_eof) co_return;
    while (st->out_bytes >= kOutHigh && !st->closed && !self->closed_) co_await st->drained.wait();
  }
}

net::awaitable<void> H2Connection::until_gone(std::shared_ptr<Stream> st) {
  while (!st->closed) co_await st->gone.wait();
}

net::awaitable<void> H2Connection::writer(std::shared_ptr<H2Connection> self) {
  H2Connection& c = *self;
  std::string batch;
  while (!c.closed_) {
    batch.clear();
    while (batch.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(c.session_, &data);
      if (n < 0) {
        c.close();
        co_return;
      }
      if (n == 0) break;
      batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (batch.empty()) {
      if (!nghttp2_session_want_read(c.session_) && !nghttp2_session_want_write(c.session_)) {
        c.close();
        co_return;
      }
      co_await c.write_wake_.wait();
      continue;
    }
    c.write_started_ = Clock::now();
    auto [ec, n] = co_await net::async_write(c.socket_, net::buffer(batch), kTuple);
    c.write_started_.reset();
    if (ec) {
      c.close();
      co_return;
    }
  }
}

// Closes a connection that stays without an open request too long, or whose client stops
// taking in what is written.
net::awaitable<void> H2Connection::guard_time(std::shared_ptr<H2Connection> self) {
  H2Connection& c = *self;
  const auto tick = std::clamp<Clock::duration>(std::min(c.options_.header_timeout, c.options_.write_timeout) / 4,
                                                std::chrono::milliseconds(10), std::chrono::seconds(1));
  while (!c.closed_) {
    c.watchdog_.expires_after(tick);
    co_await c.watchdog_.async_wait(kTuple);
    if (c.closed_) break;
    const auto now = Clock::now();
    if (c.write_started_ && now - *c.write_started_ > c.options_.write_timeout) {
      c.close();
    } else if (c.serving_ == 0 && now - c.quiet_since_ > c.options_.header_timeout) {
      c.close();
    }
  }
}

net::awaitable<void> H2Connection::run(std::string received) {
  auto self = shared_from_this();
  if (!start_session()) co_return;
  const auto ex = socket_.get_executor();
  net::co_spawn(ex, writer(self), net::detached);
  net::co_spawn(ex, guard_time(self), net::detached);
  std::string buf = std::move(received);
  std::vector<char> in(64 * 1024);
  while (!closed_) {
    if (!buf.empty()) {
      const ssize_t used = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
      if (used < 0) break;
      wake_writer();
    }
    if (closed_) break;
    auto [ec, n] = co_await socket_.async_read_some(net::buffer(in), kTuple);
    if (ec) break;
    buf.assign(in.data(), n);
  }
  close();
}

}  // namespace

net::awaitable<void> serve_h2(tcp::socket socket, std::string received, std::shared_ptr<const Handler> handler,
                              ServerOptions options) {
  auto conn = std::make_shared<H2Connection>(std::move(socket), std::move(handler), options);
  co_await conn->run(std::move(received));
}

}  // namespace kelp_proxy::wire
