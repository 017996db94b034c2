#include "testing/http_server.h"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace kelp_testing {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

std::string status_head(int status, const Fields& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string SeenRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (same_name(k, name)) return v;
  return {};
}

bool SeenRequest::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (same_name(k, name)) return true;
  return false;
}

Reply Reply::full(int status, std::string_view body, const Fields& headers) {
  Reply r;
  r.send(status_head(status, headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  if (!body.empty()) r.send(body);
  return r;
}

Reply Reply::head(int status, const Fields& headers) {
  Reply r;
  r.send(status_head(status, headers) + "\r\n");
  return r;
}

Reply Reply::chunked(int status, const Fields& headers) {
  Reply r;
  r.send(status_head(status, headers) + "Transfer-Encoding: chunked\r\n\r\n");
  return r;
}

Reply& Reply::send(std::string_view bytes) {
  steps.push_back({Step::Kind::send, std::string(bytes), {}});
  return *this;
}

Reply& Reply::chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return send(std::string(size) + std::string(data) + "\r\n");
}

Reply& Reply::end_chunks() { return send("0\r\n\r\n"); }

Reply& Reply::wait(std::chrono::milliseconds d) {
  steps.push_back({Step::Kind::wait, {}, d});
  return *this;
}

Reply& Reply::close() {
  steps.push_back({Step::Kind::close, {}, {}});
  return *this;
}

struct TestServer::Impl {
  Handler handler;
  bool tls = false;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::optional<asio::ssl::context> ssl;
  std::thread thread;
  mutable std::mutex mu;
  std::vector<SeenRequest> seen;
  int connections = 0;

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, tcp::socket& raw) {
    std::string buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buf), "\r\n\r\n", kTuple);
      if (ec) co_return;
      SeenRequest req;
      std::string_view head(buf.data(), n);
      auto line_end = head.find("\r\n");
      std::string_view first = head.substr(0, line_end);
      auto sp1 = first.find(' ');
      auto sp2 = first.find(' ', sp1 + 1);
      req.method = std::string(first.substr(0, sp1));
      req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
      std::size_t pos = line_end + 2;
      while (pos < head.size()) {
        auto end = head.find("\r\n", pos);
        std::string_view line = head.substr(pos, end - pos);
        pos = end + 2;
        if (line.empty()) break;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        req.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
      }
      buf.erase(0, n);
      if (same_name(req.header("transfer-encoding"), "chunked")) {
        // Chunks as they come; a body cut before its last chunk is never seen as a request.
        for (;;) {
          auto [lec, ln] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buf), "\r\n", kTuple);
          if (lec) co_return;
          const std::size_t size = std::stoul(buf.substr(0, ln), nullptr, 16);
          buf.erase(0, ln);
          if (buf.size() < size + 2) {
            const std::size_t have = buf.size();
            buf.resize(size + 2);
            auto [rec, got] = co_await asio::async_read(stream, asio::buffer(buf.data() + have, size + 2 - have), kTuple);
            if (rec) co_return;
          }
          req.body.append(buf, 0, size);
          buf.erase(0, size + 2);
          if (size == 0) break;
        }
      }
      std::size_t length = 0;
      if (std::string cl = req.header("content-length"); !cl.empty()) length = std::stoul(cl);
      // The rest of the body in one read into room made for all of it: read piecewise through a
      // growing buffer, a multi-megabyte body cost this server more than the gateway it measures.
      if (buf.size() < length) {
        const std::size_t have = buf.size();
        buf.resize(length);
        auto [rec, got] = co_await asio::async_read(stream, asio::buffer(buf.data() + have, length - have), kTuple);
        if (rec) co_return;
      }
      if (length > 0) req.body = buf.substr(0, length);
      buf.erase(0, length);
      {
        std::lock_guard lock(mu);
        seen.push_back(req);
      }
      Reply reply = handler(req);
      for (const Reply::Step& step : reply.steps) {
        switch (step.kind) {
          case Reply::Step::Kind::send: {
            auto [wec, w] = co_await asio::async_write(stream, asio::buffer(step.bytes), kTuple);
            if (wec) co_return;
            break;
          }
          case Reply::Step::Kind::wait: {
            asio::steady_timer timer(ioc, step.delay);
            co_await timer.async_wait(kTuple);
            break;
          }
          case Reply::Step::Kind::close: {
            boost::system::error_code ignored;
            raw.shutdown(tcp::socket::shutdown_both, ignored);
            raw.close(ignored);
            co_return;
          }
        }
      }
      if (same_name(req.header("connection"), "close")) co_return;
    }
  }

  asio::awaitable<void> connection(tcp::socket sock) {
    if (!tls) {
      co_await serve(sock, sock);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(sock), *ssl);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) co_return;
    co_await serve(stream, stream.next_layer());
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      {
        std::lock_guard lock(mu);
        ++connections;
      }
      // A reply goes out as a head and a body: without this the body would wait for the
      // client's delayed acknowledgement of the head (40 ms).
      boost::system::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(ioc, connection(std::move(sock)), asio::detached);
    }
  }
};

TestServer::TestServer(Handler handler, const TestCa* tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->tls = true;
    impl_->ssl.emplace(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain(asio::buffer(tls->leaf_pem));
    impl_->ssl->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  Impl* self = impl_.get();
  impl_->thread = std::thread([self] { self->ioc.run(); });
}

TestServer::~TestServer() {
  Impl* self = impl_.get();
  asio::post(self->ioc, [self] {
    boost::system::error_code ignored;
    self->acceptor.close(ignored);
    self->ioc.stop();
  });
  self->thread.join();
}

std::uint16_t TestServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string TestServer::url(std::string_view path) const {
  std::string host = impl_->tls ? "https://localhost:" : "http://127.0.0.1:";
  return host + std::to_string(port()) + std::string(path);
}

std::vector<SeenRequest> TestServer::seen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

void TestServer::forget_seen() {
  std::lock_guard lock(impl_->mu);
  impl_->seen.clear();
  impl_->seen.shrink_to_fit();
}

int TestServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

std::string encode(std::string_view body, std::string_view coding) {
  if (coding == "gzip" || coding == "deflate") {
    z_stream z{};
    // 15 + 16: gzip wrapper; 15: zlib wrapper (what HTTP calls deflate)
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, coding == "gzip" ? 31 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      std::abort();
    std::string out(deflateBound(&z, body.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }
  if (coding == "br") {
    std::size_t size = BrotliEncoderMaxCompressedSize(body.size());
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, body.size(),
                               reinterpret_cast<const uint8_t*>(body.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
      std::abort();
    out.resize(size);
    return out;
  }
  if (coding == "zstd") {
    std::string out(ZSTD_compressBound(body.size()), '\0');
    std::size_t n = ZSTD_compress(out.data(), out.size(), body.data(), body.size(), 3);
    if (ZSTD_isError(n)) std::abort();
    out.resize(n);
    return out;
  }
  std::abort();
}

}  // namespace kelp_testing
