#include "net/engine.h"

#include <curl/curl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>

#include "net/environment_proxies.h"
#include "net/parsed_urls.h"
#include "net/text.h"
#include "net/transfer.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace kelp_net::detail {
namespace {

// Body bytes held for a reader that has not caught up; past this the transfer pauses.
constexpr std::size_t kMaxBuffered = std::size_t{1} << 20;
constexpr int kMaxRedirects = 10;
constexpr long kIdleConnectionSecs = 90;
// libcurl copies a large body through an upload buffer, one socket wait and send per buffer;
// 64 KiB by default, up to 1 MiB for large bodies: fewer rounds, while the buffer stays a small
// share of the body it copies (an eighth of an 8 MiB one).
constexpr std::size_t kDefaultUploadBuffer = std::size_t{64} << 10;
constexpr std::size_t kMaxUploadBuffer = std::size_t{1} << 20;

// Headers that carry the caller's credentials: never sent to a host the caller did not name.
constexpr std::string_view kCredentialHeaders[] = {"authorization", "cookie", "x-api-key", "api-key"};
// Framing the client sets itself.
constexpr std::string_view kFramingHeaders[] = {"content-length", "transfer-encoding", "connection"};

bool listed(std::string_view name, std::span<const std::string_view> list) {
  for (std::string_view l : list)
    if (iequals(name, l)) return true;
  return false;
}

struct Socket {
  asio::posix::stream_descriptor d;
  int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits curl asked for
  bool reading = false;
  bool writing = false;
  bool owned = true;  // opened through our callback, so ours to close
  bool closed = false;
  bool out_registered = false;  // the loop has waited for it to be writable: epoll reports writes too
  bool registered_anew = false;  // unwatch_writes registered it again, reads alone
  explicit Socket(asio::io_context& ioc) : d(ioc) {}
};

// One exchange on the client thread: the current hop of a request and its redirects.
struct Running {
  std::uint64_t id = 0;
  std::shared_ptr<Transfer> t;
  Request req;
  std::shared_ptr<const ParsedUrl> url;  // req.url parsed, while libcurl may read it; null: given as text
  int redirects = 0;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  Headers got;  // the answer being read
  long code = 0;
  bool delivered = false;                // the final headers went to the reader
  std::optional<std::string> follow_to;  // a redirect to take once this hop is torn down
  std::optional<Error> failure;          // why we stopped the hop ourselves
  Clock::time_point last_activity;
  curl_off_t last_dl = -1;
  curl_off_t last_ul = -1;
  bool connected = false;
  bool paused = false;         // receiving stopped: our reader has not caught up
  bool upload_paused = false;  // sending stopped: the next piece of a streamed body is not here yet
  bool watched = false;  // connected: the driver's read time-out watch looks at it
  bool big_upload = false;  // the handle's upload buffer was grown for this exchange's body
  bool reusable = false;    // the exchange ended well: its handle may serve the next one as it is
  Driver* engine = nullptr;

  ~Running();
};

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() == 1000) return "1 second";
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " seconds";
  return std::to_string(d.count()) + " ms";
}

ErrorKind kind_of(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PROXY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return ErrorKind::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return ErrorKind::tls;
    case CURLE_TOO_MANY_REDIRECTS:
      return ErrorKind::redirect;
    default:
      return ErrorKind::transfer;
  }
}

struct UrlParts {
  std::string scheme, host, port;
};

std::optional<UrlParts> url_parts(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
      out = UrlParts{ascii_lower(scheme), ascii_lower(host), port};
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// `ref` (a Location value) resolved against `base`; unparsable references stay as written.
std::string resolve(const std::string& base, std::string_view ref) {
  std::string out(ref);
  CURLU* u = curl_url();
  if (!u) return out;
  std::string r(ref);
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) out = full;
    curl_free(full);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

void ensure_curl() {
  static const bool once = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)once;
}

// The name of a client's own thread.
constexpr const char* kThreadName = "kelp-http";

// One multi handle and its exchanges, on one event loop. Everything but `post` runs on that loop.
struct Driver : std::enable_shared_from_this<Driver> {
  ClientBuilder::Settings settings;
  EnvironmentProxies env_proxies;  // read when the client was built; used in ProxyMode::environment
  asio::io_context& ioc;
  // Closed once the driver is shut down: nothing is posted to its loop after that, since the
  // loop may be gone.
  std::mutex gate;
  bool open = true;
  std::optional<asio::steady_timer> timer;
  Clock::time_point due = Clock::time_point::max();  // when curl wants its time-out call (on_timer)
  bool timer_set = false;                              // `timer` has a wait under way
  std::uint64_t timer_round = 0;                       // which wait (or posted call) is current
  bool in_call = false;         // `calling` is in a call into libcurl
  bool due_after_call = false;  // ... and libcurl asked for its time-out call at once meanwhile
  CURLM* multi = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::unordered_map<CURL*, std::unique_ptr<Running>> running;
  std::unordered_map<const Transfer*, CURL*> by_transfer;
  std::uint64_t next_id = 1;
  // Easy handles of exchanges that ended well, for the next ones: making and freeing a handle
  // per exchange costs more than the exchange's own work on loopback. They keep the options
  // every exchange of this driver shares (set_shared); configure sets all the others anew.
  std::vector<CURL*> spare;
  // One watch for every exchange's read time-out: it fires when the quietest exchange would
  // pass its limit, so exchanges start and end without arming a timer of their own.
  // Cancelled once no exchange is watched, so an idle loop has no timer of ours.
  std::optional<asio::steady_timer> idle;
  bool idle_set = false;
  std::size_t watched = 0;  // exchanges the watch looks at
  ParsedUrls urls;

  Driver(ClientBuilder::Settings s, EnvironmentProxies proxies, asio::io_context& loop)
      : settings(std::move(s)), env_proxies(std::move(proxies)), ioc(loop) {
    timer.emplace(ioc);
    idle.emplace(ioc);
    multi = curl_multi_init();
    if (!multi) return;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, static_cast<void*>(this));
    // One exchange per connection at a time (HTTP/2 still, where offered): libcurl 7.88 driven
    // through its socket interface left the second of two multiplexed streams stalled now and then.
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
  }
  ~Driver() {
    if (multi)
      for (auto& [easy, r] : running) curl_multi_remove_handle(multi, easy);
    running.clear();
    if (multi) curl_multi_cleanup(multi);
    multi = nullptr;
    drop_spare();
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Queues `f` on the driver's loop; false once the driver is shut down. Any thread.
  template <class F>
  bool post(F&& f) {
    std::lock_guard lock(gate);
    if (!open) return false;
    asio::post(ioc, std::forward<F>(f));
    return true;
  }

  // ---- curl's multi callbacks: sockets and the timer ----

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Driver*>(userp);
    auto it = self->sockets.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == self->sockets.end()) return 0;
      auto sock = it->second;
      sock->want = 0;
      boost::system::error_code ec;
      sock->d.cancel(ec);
      if (!sock->owned) {  // a descriptor curl opened itself: watched only while it asks
        sock->closed = true;
        sock->d.release();
        self->sockets.erase(it);
      }
      return 0;
    }
    std::shared_ptr<Socket> sock;
    if (it == self->sockets.end()) {
      sock = std::make_shared<Socket>(self->ioc);
      boost::system::error_code ec;
      sock->d.assign(fd, ec);
      if (ec) return -1;
      sock->owned = false;
      self->sockets.emplace(fd, sock);
    } else {
      sock = it->second;
      if (!(what & CURL_POLL_OUT)) self->unwatch_writes(*sock, fd);
    }
    sock->want = what;
    self->watch(sock, fd);
    return 0;
  }

  // Once the loop has waited for a descriptor to be writable (as for a connection being made),
  // it asks epoll about writes for good, and each later wait to read re-arms the descriptor for
  // both: epoll answers "writable" at once, an empty round of the loop for every answer that
  // comes. Registered anew, the descriptor is asked about reads alone again. Done only between
  // waits, which the registration would cancel, and once per descriptor: one that waits to
  // write again (a body sent piece by piece) would pay three system calls each time.
  void unwatch_writes(Socket& sock, curl_socket_t fd) {
    if (!sock.out_registered || sock.registered_anew || sock.reading || sock.writing) return;
    sock.out_registered = false;
    sock.registered_anew = true;
    boost::system::error_code ec;
    sock.d.release();
    // Should epoll refuse it, the next wait fails at once and libcurl ends the exchange on it
    // (on_close_socket then closes the bare descriptor).
    sock.d.assign(fd, ec);
  }

  void watch(const std::shared_ptr<Socket>& sock, curl_socket_t fd) {
    if ((sock->want & CURL_POLL_IN) && !sock->reading) {
      sock->reading = true;
      sock->d.async_wait(asio::posix::descriptor_base::wait_read, [this, sock, fd](boost::system::error_code ec) {
        sock->reading = false;
        ready(sock, fd, ec, CURL_CSELECT_IN, CURL_POLL_IN);
      });
    }
    if ((sock->want & CURL_POLL_OUT) && !sock->writing) {
      sock->writing = true;
      sock->out_registered = true;
      sock->d.async_wait(asio::posix::descriptor_base::wait_write, [this, sock, fd](boost::system::error_code ec) {
        sock->writing = false;
        ready(sock, fd, ec, CURL_CSELECT_OUT, CURL_POLL_OUT);
      });
    }
  }

  void ready(const std::shared_ptr<Socket>& sock, curl_socket_t fd, boost::system::error_code ec, int select, int poll) {
    if (sock->closed) return;
    int still = 0;
    if (ec && ec != asio::error::operation_aborted) {
      curl_multi_socket_action(multi, fd, CURL_CSELECT_ERR, &still);
      drain();
      return;
    }
    if (!ec && (sock->want & poll)) {
      curl_multi_socket_action(multi, fd, select, &still);
      drain();
    }
    if (!sock->closed) watch(sock, fd);
  }

  // curl asks for a call when its next time-out is due; it asks again only when that time
  // changes. Moving an Asio timer costs a system call whenever it is the loop's earliest, and
  // curl moves its time-out several times per exchange (a time-out of zero for every new one
  // among them), so: zero is a posted call, and a timer already set to fire no later than the
  // new time is left as it is; when it fires early it waits again for `due`.
  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Driver*>(userp);
    if (timeout_ms < 0) {
      self->due = Clock::time_point::max();
      // While other exchanges run, a wait already set stays and later fires with nothing to do:
      // cancelling it here and setting it again for the next exchange costs a system call each.
      // The last exchange to leave takes it with it (finish, drop).
      if (self->running.size() <= 1) self->stop_timer();
      return 0;
    }
    if (timeout_ms == 0) {
      self->due = Clock::time_point::max();
      if (self->in_call) {
        self->due_after_call = true;
        return 0;
      }
      asio::post(self->ioc, [weak = self->weak_from_this(), round = self->timer_round] {
        auto self = weak.lock();
        if (self && self->multi && round == self->timer_round) self->on_due();
      });
      return 0;
    }
    self->due = Clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!self->timer_set || self->timer->expiry() > self->due) self->set_timer(self->due);
    return 0;
  }

  void stop_timer() {
    if (!timer_set) return;
    timer_set = false;
    ++timer_round;
    timer->cancel();
  }

  // An idle driver keeps no wait of curl's on the loop, so a loop with nothing else to do ends.
  void stop_timer_when_idle() {
    if (running.empty() && due == Clock::time_point::max()) stop_timer();
  }

  void set_timer(Clock::time_point at) {
    timer_set = true;
    const std::uint64_t round = ++timer_round;
    timer->expires_at(at);
    timer->async_wait([weak = weak_from_this(), round](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || !self->multi || round != self->timer_round) return;
      self->timer_set = false;
      if (self->due == Clock::time_point::max()) return;
      if (Clock::now() < self->due) {
        self->set_timer(self->due);
        return;
      }
      self->due = Clock::time_point::max();
      self->on_due();
    });
  }

  void on_due() {
    int still = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &still);
    drain();
  }

  static curl_socket_t on_open_socket(void* userp, curlsocktype, curl_sockaddr* addr) {
    auto* self = static_cast<Driver*>(userp);
    int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    auto sock = std::make_shared<Socket>(self->ioc);
    boost::system::error_code ec;
    sock->d.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    self->sockets[fd] = std::move(sock);
    return fd;
  }

  static int on_close_socket(void* userp, curl_socket_t fd) {
    auto* self = static_cast<Driver*>(userp);
    auto it = self->sockets.find(fd);
    if (it == self->sockets.end()) return ::close(fd);
    auto sock = it->second;
    self->sockets.erase(it);
    sock->closed = true;
    boost::system::error_code ec;
    if (sock->owned && sock->d.is_open()) {
      sock->d.close(ec);
    } else {  // curl's own, or one epoll refused anew (unwatch_writes)
      sock->d.cancel(ec);
      sock->d.release();
      ::close(fd);
    }
    return 0;
  }

  // ---- per-exchange callbacks ----

  static void touch(Running& r) { r.last_activity = Clock::now(); }

  static int on_prereq(void* userp, char*, char*, int, int) {
    auto& r = *static_cast<Running*>(userp);
    r.connected = true;
    touch(r);
    r.engine->arm_idle(r);
    return CURL_PREREQFUNC_OK;
  }

  static int on_progress(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto& r = *static_cast<Running*>(userp);
    if (dlnow != r.last_dl || ulnow != r.last_ul) {
      r.last_dl = dlnow;
      r.last_ul = ulnow;
      touch(r);
    }
    return 0;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* userp) {
    auto& r = *static_cast<Running*>(userp);
    const size_t len = size * n;
    if (r.delivered) return len;  // trailers
    touch(r);
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {  // a new answer begins (after a 1xx one)
      r.got.clear();
      return len;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) return r.engine->headers_complete(r) ? len : 0;
    if ((line.front() == ' ' || line.front() == '\t') && !r.got.empty()) {  // folded value
      r.got.back().value += ' ';
      r.got.back().value += trim(line);
      return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    r.got.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    return len;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* userp) {
    auto& r = *static_cast<Running*>(userp);
    const size_t len = size * n;
    if (!r.delivered) r.engine->deliver(r);
    touch(r);
    {
      std::lock_guard lock(r.t->mu);
      if (r.t->abandoned) return 0;
      if (r.t->body.size() >= kMaxBuffered) {
        r.t->paused = true;
        r.paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      r.t->body.append(data, len);
      r.t->wake_waiter(true);
    }
    return len;
  }

  // libcurl asks for more of a streamed body: the piece in hand, or a pause until the caller's
  // coroutine has read the next one. Asking as soon as a piece is used up lets the next one
  // arrive while this one is sent, so at most two are held.
  static size_t on_read(char* buf, size_t size, size_t n, void* userp) {
    auto& r = *static_cast<Running*>(userp);
    const size_t room = size * n;
    touch(r);
    size_t out = 0;
    {
      std::lock_guard lock(r.t->mu);
      Transfer& t = *r.t;
      if (t.abandoned) return CURL_READFUNC_ABORT;
      if (t.upload_error) {
        r.failure = Error{ErrorKind::transfer, "the request body broke off: " + *t.upload_error};
        return CURL_READFUNC_ABORT;
      }
      if (t.upload_at < t.upload.size()) {
        out = std::min(room, t.upload.size() - t.upload_at);
        std::memcpy(buf, t.upload.data() + t.upload_at, out);
        t.upload_at += out;
        if (t.upload_at == t.upload.size()) {
          t.upload.clear();
          t.upload_at = 0;
          t.upload_wanted = true;
          t.wake_waiter(true);
        }
      } else if (t.upload_end) {
        return 0;
      } else {
        t.upload_wanted = true;
        r.upload_paused = true;
        out = CURL_READFUNC_PAUSE;
        t.wake_waiter(true);
      }
    }
    return out;
  }

  // What stays paused when one direction resumes.
  static int pause_bits(const Running& r) {
    return (r.paused ? CURLPAUSE_RECV : 0) | (r.upload_paused ? CURLPAUSE_SEND : 0);
  }

  static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* userp) {
    auto* self = static_cast<Driver*>(userp);
    for (const RootCertificates& roots : self->settings.roots) add_to_store(roots, ssl_ctx);
    return CURLE_OK;
  }

  // End of an answer's headers: deliver them, or decide to follow a redirect. False stops the hop.
  bool headers_complete(Running& r) {
    curl_easy_getinfo(r.easy, CURLINFO_RESPONSE_CODE, &r.code);
    if (r.code >= 100 && r.code < 200) {
      r.got.clear();
      return true;
    }
    if (r.code == 301 || r.code == 302 || r.code == 303 || r.code == 307 || r.code == 308) {
      auto location = find_header(r.got, "location");
      if (location && !location->empty()) {
        std::string target = resolve(r.req.url, *location);
        auto from = url_parts(r.req.url);
        auto to = url_parts(target);
        const bool web = to && (to->scheme == "http" || to->scheme == "https");
        const bool same = from && to && from->scheme == to->scheme && from->host == to->host && from->port == to->port;
        if (settings.redirects == Redirects::none || (settings.redirects == Redirects::same_origin && !same)) {
          deliver(r);  // answered to the caller as it came
          return true;
        }
        if (!web) {
          r.failure = Error{ErrorKind::redirect, "cannot follow the redirect to " + target};
          return false;
        }
        if (r.redirects >= kMaxRedirects) {
          r.failure = Error{ErrorKind::redirect,
                            "too many redirects (more than " + std::to_string(kMaxRedirects) + ")"};
          return false;
        }
        r.follow_to = std::move(target);
        return false;
      }
    }
    deliver(r);
    return true;
  }

  void deliver(Running& r) {
    if (r.delivered) return;
    r.delivered = true;
    if (r.code == 0) curl_easy_getinfo(r.easy, CURLINFO_RESPONSE_CODE, &r.code);
    char* url = nullptr;
    curl_easy_getinfo(r.easy, CURLINFO_EFFECTIVE_URL, &url);
    long version = 0;
    curl_easy_getinfo(r.easy, CURLINFO_HTTP_VERSION, &version);
    // The body is handed over decoded, so the headers that describe the encoded form go.
    if (auto enc = find_header(r.got, "content-encoding"); enc && !iequals(*enc, "identity")) {
      std::erase_if(r.got, [](const Header& h) {
        return iequals(h.name, "content-encoding") || iequals(h.name, "content-length");
      });
    }
    {
      std::lock_guard lock(r.t->mu);
      r.t->headers_ready = true;
      r.t->status = static_cast<int>(r.code);
      r.t->headers = std::move(r.got);
      r.t->url = url ? url : r.req.url;
      r.t->http_version = version == CURL_HTTP_VERSION_2_0 ? 2
                          : version == CURL_HTTP_VERSION_3 ? 3
                          : version == CURL_HTTP_VERSION_1_0 ? 10
                                                             : 11;
      r.t->wake_waiter(true);
    }
    r.got.clear();
  }

  // ---- the read time-out ----

  void arm_idle(Running& r) {
    if (r.watched || settings.read_timeout.count() <= 0) return;
    r.watched = true;
    ++watched;
    // A watch already set falls due no later than this one would: it was set from an older
    // activity with the same limit.
    if (!idle_set) set_idle(r.last_activity + settings.read_timeout);
  }

  void set_idle(Clock::time_point at) {
    idle_set = true;
    idle->expires_at(at);
    idle->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || !self->multi) return;
      self->idle_set = false;
      self->check_idle();
    });
  }

  // An exchange the watch looked at has ended.
  void unwatch() {
    if (--watched > 0 || !idle_set) return;
    idle_set = false;
    idle->cancel();
  }

  // Ends the exchanges that saw nothing for the read time-out and watches the rest again.
  void check_idle() {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    std::vector<std::pair<CURL*, std::uint64_t>> quiet;
    for (auto& [easy, r] : running) {
      if (!r->watched) continue;
      if (r->paused || r->upload_paused) touch(*r);  // waiting for our caller, not for the network
      const Clock::time_point limit = r->last_activity + settings.read_timeout;
      if (now >= limit)
        quiet.emplace_back(easy, r->id);
      else
        next = std::min(next, limit);
    }
    for (auto [easy, id] : quiet) {
      auto it = running.find(easy);
      if (it == running.end() || it->second->id != id) continue;
      it->second->failure = Error{ErrorKind::timeout, "no data arrived for " + seconds_text(settings.read_timeout)};
      curl_multi_remove_handle(multi, easy);
      finish(it, CURLE_OK);
    }
    // A hop started by a redirect above is watched once it connects.
    if (next != Clock::time_point::max() && !idle_set) set_idle(next);
  }

  // A handle for a new exchange: a spare one, or a new one with the shared options set.
  CURL* take_handle() {
    if (spare.empty()) {
      CURL* e = curl_easy_init();
      if (e && !set_shared(e)) {
        curl_easy_cleanup(e);
        return nullptr;
      }
      return e;
    }
    CURL* e = spare.back();
    spare.pop_back();
    return e;
  }

  // Takes back the handle of an exchange that has left the multi handle. One that ended well
  // is kept as it is, not reset: resetting and setting the shared options again costs more
  // than the rest of configure. What it still holds of the exchange (its URL, method, body,
  // headers, pointers to the exchange) is not read before configure sets it for the next one.
  // One that failed, was dropped or was stopped midway goes, so no state of a broken transfer
  // can reach the next one; an upload buffer grown for a large body is freed.
  void give_back(CURL* e, bool reusable, bool big_upload) {
    constexpr std::size_t kMaxSpare = 16;
    if (!multi || !reusable || spare.size() >= kMaxSpare) {
      curl_easy_cleanup(e);
      return;
    }
    if (big_upload) curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kDefaultUploadBuffer));
    spare.push_back(e);
  }

  void drop_spare() {
    for (CURL* e : spare) curl_easy_cleanup(e);
    spare.clear();
  }

  // ---- starting and ending exchanges ----

  void start(std::shared_ptr<Transfer> t, Request req, int redirects) {
    if (!multi) {
      fail_now(*t, stopped());
      return;
    }
    {
      std::lock_guard lock(t->mu);
      if (t->abandoned) return;
    }
    auto r = std::make_unique<Running>();
    r->id = next_id++;
    r->t = std::move(t);
    r->req = std::move(req);
    r->redirects = redirects;
    r->engine = this;
    r->easy = take_handle();
    if (!r->easy || !configure(*r) || curl_multi_add_handle(multi, r->easy) != CURLM_OK) {
      fail_now(*r->t, Error{ErrorKind::transfer, "could not start the request"});
      return;
    }
    by_transfer[r->t.get()] = r->easy;
    running.emplace(r->easy, std::move(r));
  }

  // Runs `f`, a call into libcurl from outside its callbacks. libcurl asks for its time-out call
  // at once for what such a call sets going (a new exchange, a lifted pause): made right after
  // it, not posted, it saves the loop a round.
  template <class F>
  void calling(F&& f) {
    in_call = true;
    f();
    in_call = false;
    if (std::exchange(due_after_call, false)) on_due();
  }

  // Starts a caller's exchange.
  void submit(std::shared_ptr<Transfer> t, Request req) {
    calling([&] { start(std::move(t), std::move(req), 0); });
  }

  // The options every exchange of this driver shares, set once on a new handle.
  bool set_shared(CURL* e) {
    bool ok = true;
    auto set = [&](CURLoption o, auto v) { ok = ok && curl_easy_setopt(e, o, v) == CURLE_OK; };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, under the client's policy
    set(CURLOPT_ACCEPT_ENCODING, "");  // every decoder libcurl has: gzip, deflate, br, zstd
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_MAXAGE_CONN, kIdleConnectionSecs);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    if (settings.tcp_keepalive.count() > 0) {
      set(CURLOPT_TCP_KEEPALIVE, 1L);
      set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.tcp_keepalive.count()));
      set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.tcp_keepalive.count()));
    }
    switch (settings.proxy_mode) {
      case ClientBuilder::Settings::ProxyMode::environment:
        break;  // depends on the address: configure
      case ClientBuilder::Settings::ProxyMode::none:
        set(CURLOPT_PROXY, "");    // empty: no proxy, whatever the environment says
        set(CURLOPT_NOPROXY, "");  // and no search of the environment for exceptions to it
        break;
      case ClientBuilder::Settings::ProxyMode::url:
        set(CURLOPT_PROXY, settings.proxy_url.c_str());
        set(CURLOPT_NOPROXY, "");  // empty: no exceptions, whatever NO_PROXY says
        break;
    }
    if (!settings.roots.empty()) {
      set(CURLOPT_SSL_CTX_FUNCTION, &Driver::on_ssl_ctx);
      set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
    }
    set(CURLOPT_OPENSOCKETFUNCTION, &Driver::on_open_socket);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
    set(CURLOPT_CLOSESOCKETFUNCTION, &Driver::on_close_socket);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
    set(CURLOPT_PREREQFUNCTION, &Driver::on_prereq);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &Driver::on_progress);
    set(CURLOPT_HEADERFUNCTION, &Driver::on_header);
    set(CURLOPT_WRITEFUNCTION, &Driver::on_body);
    // Called only for a streamed body: any other body is given whole (POSTFIELDS).
    set(CURLOPT_READFUNCTION, &Driver::on_read);
    set(CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kDefaultUploadBuffer));
    return ok;
  }

  // Sets every option that differs between exchanges, on a new handle or on one an earlier
  // exchange left as it was: nothing of that one (its URL, method, body, headers, callbacks'
  // data) may stay.
  bool configure(Running& r) {
    CURL* e = r.easy;
    const Request& q = r.req;
    bool ok = true;
    auto set = [&](CURLoption o, auto v) { ok = ok && curl_easy_setopt(e, o, v) == CURLE_OK; };
    r.url = urls.get(q.url);
    if (r.url) {
      set(CURLOPT_CURLU, r.url->handle);
    } else {
      set(CURLOPT_CURLU, static_cast<CURLU*>(nullptr));  // it would win over the text
      set(CURLOPT_URL, q.url.c_str());
    }
    set(CURLOPT_PRIVATE, static_cast<void*>(&r));
    set(CURLOPT_ERRORBUFFER, r.errbuf);
    if (settings.proxy_mode == ClientBuilder::Settings::ProxyMode::environment) {
      if (r.url && r.url->web) {
        set(CURLOPT_PROXY, env_proxies.for_scheme(r.url->https).c_str());
        set(CURLOPT_NOPROXY, env_proxies.no_proxy.c_str());
      } else {
        // Where the scheme is not known here, libcurl reads the variables itself (and refuses
        // the address before it uses them).
        set(CURLOPT_PROXY, static_cast<const char*>(nullptr));
        set(CURLOPT_NOPROXY, static_cast<const char*>(nullptr));
      }
    }
    set(CURLOPT_PREREQDATA, static_cast<void*>(&r));
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&r));
    set(CURLOPT_HEADERDATA, static_cast<void*>(&r));
    set(CURLOPT_WRITEDATA, static_cast<void*>(&r));
    set(CURLOPT_READDATA, static_cast<void*>(&r));

    // The method and body: first what an earlier exchange's may have left (a method name, a
    // HEAD, a body and its length), then this one's.
    set(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    set(CURLOPT_NOBODY, 0L);
    set(CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{-1});
    const bool has_body = !(q.method == "GET" || q.method == "HEAD") || !q.body.empty() || r.t->streamed;
    if (q.method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (r.t->streamed) {
      // A known length goes out as Content-Length, an unknown one chunked (HTTP/1.1).
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, q.length ? static_cast<curl_off_t>(*q.length) : curl_off_t{-1});
      if (q.method != "POST") set(CURLOPT_CUSTOMREQUEST, q.method.c_str());
    } else if (!has_body) {
      set(CURLOPT_HTTPGET, 1L);
    } else {
      set(CURLOPT_POSTFIELDS, q.body.data());
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(q.body.size()));
      if (q.body.size() > kDefaultUploadBuffer) {
        set(CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(std::min(q.body.size(), kMaxUploadBuffer)));
        r.big_upload = true;
      }
      if (q.method != "POST") set(CURLOPT_CUSTOMREQUEST, q.method.c_str());
    }

    bool has_expect = false;
    bool has_type = false;
    for (const Header& h : q.headers) {
      if (listed(h.name, kFramingHeaders)) continue;
      has_expect = has_expect || iequals(h.name, "expect");
      has_type = has_type || iequals(h.name, "content-type");
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      r.header_list = curl_slist_append(r.header_list, line.c_str());
    }
    // No 100-continue round trip, and no form content type libcurl would add by itself.
    if (!has_expect) r.header_list = curl_slist_append(r.header_list, "Expect:");
    if (has_body && !has_type) r.header_list = curl_slist_append(r.header_list, "Content-Type:");
    set(CURLOPT_HTTPHEADER, r.header_list);
    return ok && r.header_list;
  }

  void drain() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      auto it = running.find(m->easy_handle);
      if (it == running.end()) continue;
      CURLcode result = m->data.result;
      curl_multi_remove_handle(multi, m->easy_handle);
      finish(it, result);
    }
  }

  // The hop has left the multi handle: take its redirect, or publish how it ended.
  void finish(std::unordered_map<CURL*, std::unique_ptr<Running>>::iterator it, CURLcode result) {
    std::unique_ptr<Running> r = std::move(it->second);
    running.erase(it);
    by_transfer.erase(r->t.get());
    if (r->follow_to) {
      Request next = std::move(r->req);
      auto from = url_parts(next.url);
      auto to = url_parts(*r->follow_to);
      if (!from || !to || from->host != to->host)
        std::erase_if(next.headers, [](const Header& h) { return listed(h.name, kCredentialHeaders); });
      const bool to_get = (r->code == 303 && next.method != "HEAD") ||
                          ((r->code == 301 || r->code == 302) && next.method == "POST");
      if (to_get) {
        next.method = "GET";
        next.body.clear();
        std::erase_if(next.headers, [](const Header& h) { return iequals(h.name, "content-type"); });
        r->t->streamed = false;  // only the engine reads it once submitted
      } else if (r->t->streamed) {
        fail_now(*r->t, Error{ErrorKind::redirect, "cannot send a streamed request body again to follow a redirect"});
        stop_timer_when_idle();
        return;
      }
      next.url = std::move(*r->follow_to);
      start(std::move(r->t), std::move(next), r->redirects + 1);
      return;
    }
    std::optional<Error> err = r->failure;
    if (!err && result != CURLE_OK) {
      std::string text = r->errbuf[0] ? std::string(r->errbuf) : std::string(curl_easy_strerror(result));
      ErrorKind kind = kind_of(result);
      // A proxy that refused the tunnel: the request never left for the host.
      long tunnel = 0;
      if (curl_easy_getinfo(r->easy, CURLINFO_HTTP_CONNECTCODE, &tunnel) == CURLE_OK && tunnel >= 300)
        kind = ErrorKind::connect;
      err = Error{kind, std::move(text)};
    }
    if (!err && !r->delivered) deliver(*r);
    r->reusable = !err;
    {
      std::lock_guard lock(r->t->mu);
      if (err)
        r->t->error = std::move(err);
      else
        r->t->done = true;
      r->t->wake_waiter(true);
    }
    stop_timer_when_idle();
  }

  static void fail_now(Transfer& t, Error e) {
    {
      std::lock_guard lock(t.mu);
      t.error = std::move(e);
      t.wake_waiter(true);
    }
  }

  void drop(const Transfer* t) {
    auto found = by_transfer.find(t);
    if (found == by_transfer.end()) return;
    auto it = running.find(found->second);
    by_transfer.erase(found);
    if (it == running.end()) return;
    curl_multi_remove_handle(multi, it->first);
    running.erase(it);
    stop_timer_when_idle();
  }

  static Error stopped() { return Error{ErrorKind::transfer, "the HTTP client stopped"}; }

  // Ends every exchange (their readers get an error), closes the pooled connections and drops
  // every timer and socket of the loop, so the loop can end after this. On the driver's loop, or
  // where that loop no longer runs.
  void shutdown() {
    {
      std::lock_guard lock(gate);
      open = false;
    }
    if (!multi) return;
    std::vector<std::shared_ptr<Transfer>> cut;
    for (auto& [easy, r] : running) {
      curl_multi_remove_handle(multi, easy);
      cut.push_back(r->t);
    }
    running.clear();
    by_transfer.clear();
    curl_multi_cleanup(multi);  // closes pooled connections through on_close_socket
    multi = nullptr;
    drop_spare();
    for (auto& [fd, sock] : sockets) {
      sock->closed = true;
      boost::system::error_code ec;
      if (sock->owned)
        sock->d.close(ec);
      else
        sock->d.release();
    }
    sockets.clear();
    timer.reset();
    idle.reset();
    for (const auto& t : cut) {
      std::lock_guard lock(t->mu);
      if (t->done || t->error) continue;
      t->error = stopped();
      t->wake_waiter(true);
    }
  }
};

Running::~Running() {
  if (watched) engine->unwatch();
  if (easy) engine->give_back(easy, reusable, big_upload);
  if (header_list) curl_slist_free_all(header_list);
}

namespace {

// Kept in a loop that runs its transfers itself: the driver of each client that was awaited
// there, by the client's number. Shutting the loop down shuts them down.
class LoopTransfers : public asio::execution_context::service {
 public:
  using key_type = LoopTransfers;
  static inline asio::execution_context::id id;

  // Made only by run_transfers_on, on an io_context.
  explicit LoopTransfers(asio::execution_context& context)
      : service(context), ioc_(static_cast<asio::io_context&>(context)) {}

  // This loop's driver for client `engine`, made on first use; true beside it when new.
  std::pair<std::shared_ptr<Driver>, bool> driver(std::uint64_t engine, const ClientBuilder::Settings& settings,
                                                   const EnvironmentProxies& proxies) {
    std::lock_guard lock(mu_);
    auto& d = drivers_[engine];
    if (d) return {d, false};
    d = std::make_shared<Driver>(settings, proxies, ioc_);
    return {d, true};
  }

  // Called on the loop once client `engine` is gone.
  void forget(std::uint64_t engine) {
    std::lock_guard lock(mu_);
    drivers_.erase(engine);
  }

 private:
  void shutdown() override {
    std::unordered_map<std::uint64_t, std::shared_ptr<Driver>> drivers;
    {
      std::lock_guard lock(mu_);
      drivers.swap(drivers_);
    }
    for (auto& [engine, d] : drivers) d->shutdown();
  }

  asio::io_context& ioc_;
  std::mutex mu_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Driver>> drivers_;
};

std::atomic<std::uint64_t> g_next_engine{1};

}  // namespace

struct Engine::Impl {
  ClientBuilder::Settings settings;
  EnvironmentProxies proxies;
  const std::uint64_t id = g_next_engine.fetch_add(1);
  std::mutex mu;
  // The client's own thread, for callers on loops that do not run transfers themselves.
  std::optional<asio::io_context> ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::shared_ptr<Driver> own;
  std::thread thread;
  // Drivers on loops that run their transfers themselves, with the loop's service.
  std::vector<std::pair<std::shared_ptr<Driver>, LoopTransfers*>> on_loops;
};

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

kelp::expected<std::shared_ptr<Engine>, std::string> Engine::start(ClientBuilder::Settings settings) {
  ensure_curl();
  CURLM* probe = curl_multi_init();
  if (!probe) return kelp::unexpected(std::string("could not set up the HTTP client"));
  curl_multi_cleanup(probe);
  auto impl = std::make_unique<Impl>();
  impl->settings = std::move(settings);
  if (impl->settings.proxy_mode == ClientBuilder::Settings::ProxyMode::environment)
    impl->proxies = EnvironmentProxies::read();
  return std::shared_ptr<Engine>(new Engine(std::move(impl)));
}

std::shared_ptr<Driver> Engine::driver_for(asio::execution_context& context) {
  Impl& e = *impl_;
  if (asio::has_service<LoopTransfers>(context)) {
    auto& service = asio::use_service<LoopTransfers>(context);
    auto [driver, made] = service.driver(e.id, e.settings, e.proxies);
    if (made) {
      std::lock_guard lock(e.mu);
      e.on_loops.emplace_back(driver, &service);
    }
    return driver;
  }
  std::lock_guard lock(e.mu);
  if (!e.own) {
    e.ioc.emplace(1);
    e.work.emplace(e.ioc->get_executor());
    e.own = std::make_shared<Driver>(e.settings, e.proxies, *e.ioc);
    asio::io_context* ioc = &*e.ioc;
    e.thread = std::thread([ioc] {
      ::pthread_setname_np(::pthread_self(), kThreadName);  // for profiles, and for the tests
      ioc->run();
    });
  }
  return e.own;
}

Engine::~Engine() {
  Impl* self = impl_.get();
  const std::uint64_t id = self->id;
  for (auto& [driver, service] : self->on_loops) {
    driver->post([driver = driver, service = service, id] {
      driver->shutdown();
      service->forget(id);
    });
  }
  if (!self->own) return;
  asio::post(*self->ioc, [self] {
    self->own->shutdown();
    self->work.reset();
    self->ioc->stop();
  });
  if (self->thread.get_id() == std::this_thread::get_id()) {
    self->thread.detach();  // never expected: nothing on the client thread owns the engine
    (void)impl_.release();
    return;
  }
  self->thread.join();
}

void submit(const std::shared_ptr<Driver>& driver, std::shared_ptr<Transfer> transfer, Request request) {
  // Awaited on the driver's own loop (a loop that runs its transfers): started at once, without
  // a round of the loop. A driver shut down has no multi handle, and start fails the transfer.
  if (driver->ioc.get_executor().running_in_this_thread()) {
    driver->submit(std::move(transfer), std::move(request));
    return;
  }
  Transfer* t = transfer.get();
  const bool queued = driver->post([driver, t = std::move(transfer), q = std::move(request)]() mutable {
    driver->submit(std::move(t), std::move(q));
  });
  if (!queued) Driver::fail_now(*t, Driver::stopped());
}

namespace {

// Lifts one direction's pause: `paused` is Running::paused or Running::upload_paused.
// Lifted on the spot when the caller is on the driver's own loop (see submit).
void unpause(const std::shared_ptr<Driver>& driver, std::shared_ptr<Transfer> transfer, bool Running::*paused) {
  auto lift = [driver, t = std::move(transfer), paused] {
    auto found = driver->by_transfer.find(t.get());
    if (found == driver->by_transfer.end()) return;
    auto it = driver->running.find(found->second);
    if (it == driver->running.end() || !((*it->second).*paused)) return;
    Running& r = *it->second;
    r.*paused = false;
    Driver::touch(r);
    driver->calling([&] { curl_easy_pause(r.easy, Driver::pause_bits(r)); });
    driver->drain();
  };
  if (driver->ioc.get_executor().running_in_this_thread())
    lift();
  else
    driver->post(std::move(lift));
}

}  // namespace

void resume(const std::shared_ptr<Driver>& driver, std::shared_ptr<Transfer> transfer) {
  unpause(driver, std::move(transfer), &Running::paused);
}

void resume_upload(const std::shared_ptr<Driver>& driver, std::shared_ptr<Transfer> transfer) {
  unpause(driver, std::move(transfer), &Running::upload_paused);
}

void abandon(const std::shared_ptr<Driver>& driver, std::shared_ptr<Transfer> transfer) {
  driver->post([driver, t = std::move(transfer)] { driver->drop(t.get()); });
}

}  // namespace kelp_net::detail

namespace kelp_net {

void run_transfers_on(boost::asio::io_context& loop) {
  if (!asio::has_service<detail::LoopTransfers>(loop)) asio::make_service<detail::LoopTransfers>(loop);
}

}  // namespace kelp_net
