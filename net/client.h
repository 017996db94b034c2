#pragma once
// The one asynchronous HTTP client every outbound road uses: provider requests, component
// downloads and the interception's upstream side. A request is sent with `Client::send`, which
// completes once the status and headers of the answer are in; the body then arrives piece by
// piece through `Response::next`, and dropping the Response stops the transfer at once.
//
// Each Client keeps pools of connections (HTTP/2 where the server offers it during the TLS
// handshake, HTTP/1.1 otherwise; one exchange per connection at a time; idle connections kept 90
// seconds and reused). On an event loop marked with `run_transfers_on` the loop drives the
// exchanges it awaits itself, with a pool of its own, so an exchange crosses no thread; for
// any other caller a thread of the client's own drives them, started when first needed. A Client
// can be used from any thread and any Asio executor at the same time; copies share the pools and
// the thread. Compressed answers (gzip, deflate, Brotli, zstd) are decoded before the caller sees
// them.
//
// The loop that awaits `send` or `next` must keep running until that wait ends (or cancel it
// through its cancellation slot): the client resumes the waiting coroutine on that loop.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"

namespace boost::asio {
class io_context;
}

namespace kelp_net {

// Marks `loop` as one that runs its queued handlers one at a time (on one thread, or on threads
// that take turns): each Client awaited from it then runs the exchanges sent from it on the loop
// itself, with a connection pool for that loop, in place of handing them to the client's thread.
// (A Response read from elsewhere later is still driven by the loop that sent it.) Call before
// the loop runs; shutting the loop down ends the exchanges still running there (their readers
// get an error) and closes the pool.
void run_transfers_on(boost::asio::io_context& loop);

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

// The value of the first header called `name` (ASCII case-insensitive), if any.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// A request body. Copies share the bytes, which never change once set: a caller can keep a
// request to send it again (a retry) while the client sends a copy, without a copy of the body.
class Body {
 public:
  Body() = default;
  Body(std::string bytes) : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}  // NOLINT: implicit
  Body(const char* bytes) : Body(std::string(bytes)) {}                                       // NOLINT: implicit

  std::string_view view() const { return bytes_ ? std::string_view(*bytes_) : std::string_view(); }
  // Never null, even when empty: libcurl takes a null body as a sign to call a read function.
  const char* data() const { return bytes_ ? bytes_->data() : ""; }
  std::size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }
  void clear() { bytes_.reset(); }

 private:
  std::shared_ptr<const std::string> bytes_;
};

// A request body read piece by piece while it is sent, for bodies too large to hold or still
// arriving. Read on the loop that awaits `send` (and `next` while the upload runs), only when the
// connection has room for more: at most one piece is held at a time.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next piece (may be empty), none at the end, or why the body broke off. A body that breaks
  // off stops the exchange: the host never sees it as complete.
  virtual boost::asio::awaitable<kelp::expected<std::optional<std::string>, std::string>> next() = 0;
};

struct Request {
  std::string method = "GET";
  std::string url;  // http or https only
  // Sent as given, except the framing headers Content-Length, Transfer-Encoding and Connection,
  // which the client sets itself.
  Headers headers;
  Body body;  // sent when not empty, or whenever the method is not GET or HEAD
  // When set, the body is read from here in place of `body`: with `length` as its declared size
  // (a body that ends short of it or runs past it is broken off), or chunked where no length is
  // given. Such a request cannot follow a redirect that resends the body.
  std::shared_ptr<BodySource> source;
  std::optional<std::uint64_t> length;
};

enum class ErrorKind : std::uint8_t {
  connect,    // no connection: refused, unresolved, proxy failure, connect time-out
  tls,        // certificate or handshake failure
  timeout,    // the answer paused longer than the read time-out
  redirect,   // too many redirects, or one that cannot be followed
  transfer,   // the exchange broke off: closed early, cut short, malformed
  cancelled,  // the caller cancelled the wait
};

// A failure of one exchange; `message` is the client's own text, shown to users as it stands.
struct Error {
  ErrorKind kind;
  std::string message;
};

// Root certificates to trust beside the system's, parsed once from PEM text.
class RootCertificates {
 public:
  // Every certificate of a PEM bundle; a bundle that does not parse, or holds no certificate,
  // fails with the parser's text.
  static kelp::expected<RootCertificates, std::string> from_pem(std::string_view pem);
  std::size_t size() const;

  struct Impl;
  const std::shared_ptr<const Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

enum class Redirects : std::uint8_t {
  // Follow up to 10 redirects to any http or https address. Credential headers (Authorization,
  // Cookie, x-api-key, api-key) are dropped once the host changes. For downloads.
  follow,
  // Follow redirects only within the same scheme, host and port; any other redirect is answered
  // to the caller as it came, so request headers such as an API key never reach another host.
  same_origin,
  // Follow none: every redirect goes back to the caller as it came. For a proxy, whose client
  // follows a redirect itself if it wants to.
  none,
};

namespace detail {
class Engine;
struct Transfer;
struct Upload;
}  // namespace detail

// The answer to one request: status and headers at once, the body on demand.
// Not safe for concurrent use; it may move between threads between calls.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();  // stops the transfer if the body was not read to its end

  int status() const { return status_; }
  // The headers of the final answer. When the client decoded a compressed body, Content-Encoding
  // and Content-Length are left out, so the headers describe the body `next` gives.
  const Headers& headers() const { return headers_; }
  // The address that answered, after redirects.
  const std::string& url() const { return url_; }
  // 10, 11, 2 or 3 (HTTP/1.0, 1.1, 2, 3).
  int http_version() const { return http_version_; }

  // The next piece of the decoded body, or nullopt at its end. An error ends the body: the
  // connection broke, the body was cut short, or no data came within the read time-out.
  boost::asio::awaitable<kelp::expected<std::optional<std::string>, Error>> next();
  // What `next` would give at once, without waiting: the piece of the body already here, or none
  // when the body has ended. Nothing when `next` would wait or fail (the failure stays for `next`
  // to give), or while a streamed request body is still being sent. Call from the loop that
  // awaits `next`.
  std::optional<std::optional<std::string>> at_hand();

 private:
  friend class Client;
  Response(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Transfer> transfer);

  std::shared_ptr<detail::Engine> engine_;
  std::shared_ptr<detail::Transfer> transfer_;
  std::shared_ptr<detail::Upload> upload_;  // a streamed body still being sent
  int status_ = 0;
  int http_version_ = 0;
  Headers headers_;
  std::string url_;
};

// A handle on one client; copies share its connections. Safe to use from many threads at once.
class Client {
 public:
  // Sends `request` and waits for the answer's status and headers (after redirects). A failure to
  // connect, send or read the headers is an Error; an HTTP error status is not.
  boost::asio::awaitable<kelp::expected<Response, Error>> send(Request request) const;

 private:
  friend class ClientBuilder;
  explicit Client(std::shared_ptr<detail::Engine> engine) : engine_(std::move(engine)) {}
  std::shared_ptr<detail::Engine> engine_;
};

// The settings of a client; `build` makes it.
class ClientBuilder {
 public:
  using Duration = std::chrono::milliseconds;

  // Longest time to establish a connection (TCP, proxy tunnel and TLS).
  ClientBuilder& connect_timeout(Duration d);
  // Longest wait for the next piece of an answer; restarts with every piece, so a reply that keeps
  // flowing is never cut. Zero: no limit.
  ClientBuilder& read_timeout(Duration d);
  // TCP keep-alive probes after this idle time. Zero: off.
  ClientBuilder& tcp_keepalive(std::chrono::seconds idle);
  // No proxy at all, even when the environment names one. Without this or `proxy`, the proxy of
  // the environment is used (HTTPS_PROXY, https_proxy, ALL_PROXY, http_proxy, with NO_PROXY), as
  // the environment stood when `build` made the client.
  ClientBuilder& no_proxy();
  // Every request, of every scheme, through the proxy at `url` (http, https, socks4, socks4a,
  // socks5 or socks5h; no scheme means http), regardless of NO_PROXY. Fails with the URL parser's
  // text when the URL cannot be used; the builder is then unchanged.
  kelp::expected<void, std::string> proxy(std::string_view url);
  // The proxy the client would send an http (https false) or https address through: its URL, ""
  // for none. With the environment's proxy, the environment as it stands now, read as `build`
  // reads it (NO_PROXY aside).
  std::string proxy_for(bool https) const;
  ClientBuilder& add_roots(RootCertificates roots);
  ClientBuilder& redirects(Redirects policy);

  kelp::expected<Client, std::string> build() const;

  struct Settings {
    Duration connect_timeout{std::chrono::seconds(30)};
    Duration read_timeout{std::chrono::seconds(30)};
    std::chrono::seconds tcp_keepalive{0};
    enum class ProxyMode : std::uint8_t { environment, none, url } proxy_mode = ProxyMode::environment;
    std::string proxy_url;
    std::vector<RootCertificates> roots;
    Redirects redirects = Redirects::follow;
  };
  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
};

// The port of this machine that a proxy URL (as `ClientBuilder::proxy` takes it: no scheme means
// http) points at: its host "localhost", an address of 127.0.0.0/8, "::1", or the unspecified
// address of either family (which reaches this machine too); its port as written, else libcurl's
// default for the scheme (443 for https, 1080 for the others). None for any other host, or a URL
// that does not parse.
std::optional<std::uint16_t> loopback_proxy_port(std::string_view proxy_url);

}  // namespace kelp_net
