#include "net/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <charconv>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/engine.h"
#include "net/environment_proxies.h"
#include "net/text.h"
#include "net/transfer.h"

namespace asio = boost::asio;

namespace kelp_net {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const Header& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

namespace detail {

void wake(Waiter w, bool changed) {
  auto ex = w.executor;
  asio::post(ex, [w = std::move(w), changed]() mutable {
    if (w.slot.is_connected()) w.slot.clear();
    std::move(w.handler)(changed);
  });
}

namespace {

// Kept in each loop that waits on transfers. As the loop shuts down (before its scheduler drops
// what was queued) it closes the loop to the client threads and destroys the waiters still parked
// in transfers: after this, a client thread that finds a change leaves the waiter alone, and there
// is none to find.
class LoopGuard : public asio::execution_context::service {
 public:
  using key_type = LoopGuard;
  static inline asio::execution_context::id id;

  explicit LoopGuard(asio::execution_context& context) : service(context), loop_(std::make_shared<Loop>()) {}

  // Notes that `t` waits on this loop; called on the loop's thread with `t->mu` held.
  std::shared_ptr<Loop> enter(const std::shared_ptr<Transfer>& t) {
    std::lock_guard lock(loop_->mu);
    loop_->waiting.add(t);
    return loop_;
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Transfer>> waiting;
    {
      std::lock_guard lock(loop_->mu);
      loop_->open = false;
      waiting = loop_->waiting.take();
    }
    for (const auto& weak : waiting) {
      auto t = weak.lock();
      if (!t) continue;
      std::optional<Waiter> parked;
      {
        std::lock_guard lock(t->mu);
        if (t->waiter && t->waiter->loop == loop_) parked.swap(t->waiter);
      }
      if (!parked) continue;
      if (parked->slot.is_connected()) parked->slot.clear();
      parked.reset();  // the suspended coroutine's frame, outside the transfer's lock
    }
  }

  std::shared_ptr<Loop> loop_;
};

// Suspends until `ready` holds for the transfer; false when the wait was cancelled.
template <class Ready>
asio::awaitable<bool> wait_until(std::shared_ptr<Transfer> t, Ready ready) {
  for (;;) {
    bool now = false;
    {
      std::lock_guard lock(t->mu);
      now = ready(*t);
    }
    if (now) co_return true;
    // A cancellation that arrived while this coroutine was between waits (its wake-up already
    // posted) found no waiter to stop; it still ends the exchange here.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
    auto initiation = [t, &ready](auto handler) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
      asio::execution_context& context = asio::query(ex, asio::execution::context);
      std::unique_lock lock(t->mu);
      // A transfer is waited on from one loop, wait after wait: noted there once.
      if (t->loop_context != &context) {
        t->loop = asio::use_service<LoopGuard>(context).enter(t);
        t->loop_context = &context;
      }
      Waiter w{std::move(handler), std::move(ex), slot, t->loop};
      if (ready(*t)) {
        wake(std::move(w), true);
        return;
      }
      if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
          auto t = weak.lock();
          if (!t) return;
          std::lock_guard lock(t->mu);
          t->wake_waiter(false);
        });
      }
      t->waiter = std::move(w);
    };
    // Named, not temporaries of the co_await operand: g++ 12 can destroy those twice.
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(std::move(initiation),
                                                                               asio::use_awaitable);
    const bool changed = co_await std::move(op);
    if (!changed) co_return false;
  }
}

// Hands the client thread the next piece of a streamed body it asked for. A piece past the
// declared length, or an end short of it, breaks the body off: the host must never take a cut
// body for a whole one.
asio::awaitable<void> feed(const std::shared_ptr<Transfer>& t, Upload& up) {
  auto piece = co_await up.source->next();
  std::optional<std::string> broken;
  bool end = false;
  std::string bytes;
  if (!piece) {
    broken = std::move(piece.error());
  } else if (!*piece) {
    end = true;
  } else {
    bytes = std::move(**piece);
  }
  if (!broken) {
    up.fed += bytes.size();
    if (up.length && up.fed > *up.length) broken = "the body ran past its declared length";
    if (up.length && end && up.fed != *up.length) broken = "the body ended short of its declared length";
  }
  {
    std::lock_guard lock(t->mu);
    t->upload_wanted = false;
    if (broken) {
      t->upload_error = std::move(broken);
    } else if (end) {
      t->upload_end = true;
    } else {
      t->upload = std::move(bytes);
      t->upload_at = 0;
    }
  }
  if (end || broken) up.source.reset();
  resume_upload(t->driver, t);
}

// `wait_until`, feeding a streamed body whenever the client thread asks for more meanwhile.
template <class Ready>
asio::awaitable<bool> wait_feeding(std::shared_ptr<Transfer> t, Upload* up, Ready ready) {
  for (;;) {
    const bool feeding = up && up->source;
    auto changed = wait_until(t, [&](Transfer& x) { return ready(x) || (feeding && x.upload_wanted); });
    if (!co_await std::move(changed)) co_return false;
    bool wanted = false;
    {
      std::lock_guard lock(t->mu);
      if (ready(*t)) break;
      wanted = t->upload_wanted;
    }
    if (wanted) co_await feed(t, *up);
  }
  co_return true;
}

void let_go(const std::shared_ptr<Transfer>& t) {
  {
    std::lock_guard lock(t->mu);
    if (t->abandoned) return;
    t->abandoned = true;
    t->waiter.reset();
    // An exchange that ended has left its driver already: nothing there to stop.
    if (t->done || t->error) return;
  }
  abandon(t->driver, t);
}

Error cancelled() { return Error{ErrorKind::cancelled, "the request was cancelled"}; }

}  // namespace
}  // namespace detail

// ---- Client and Response ----

asio::awaitable<kelp::expected<Response, Error>> Client::send(Request request) const {
  std::shared_ptr<detail::Engine> engine = engine_;  // the frame keeps the client's engine alive
  auto t = std::make_shared<detail::Transfer>();
  std::shared_ptr<detail::Upload> upload;
  if (request.source) {
    upload = std::make_shared<detail::Upload>();
    upload->source = std::move(request.source);
    upload->length = request.length;
    t->streamed = true;
  }
  const asio::any_io_executor loop = co_await asio::this_coro::executor;
  t->driver = engine->driver_for(asio::query(loop, asio::execution::context));
  detail::submit(t->driver, t, std::move(request));
  // A named awaitable: g++ 12 can destroy class temporaries of a co_await operand twice.
  auto headers = detail::wait_feeding(t, upload.get(),
                                      [](detail::Transfer& x) { return x.headers_ready || x.error.has_value(); });
  const bool woke = co_await std::move(headers);
  if (!woke) {
    detail::let_go(t);
    co_return kelp::unexpected(detail::cancelled());
  }
  // Locks never live across a co_return: Asio frees a finished frame only after its caller resumed.
  std::optional<Error> failure;
  Response r(engine, t);
  r.upload_ = std::move(upload);
  {
    std::lock_guard lock(t->mu);
    if (!t->headers_ready) {
      failure = *t->error;
    } else {
      r.status_ = t->status;
      r.http_version_ = t->http_version;
      r.headers_ = std::move(t->headers);
      r.url_ = std::move(t->url);
    }
  }
  if (failure) {
    r.transfer_.reset();  // nothing left to stop
    co_return kelp::unexpected(std::move(*failure));
  }
  co_return r;
}

Response::Response(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Transfer> transfer)
    : engine_(std::move(engine)), transfer_(std::move(transfer)) {}

Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    if (transfer_) detail::let_go(transfer_);
    engine_ = std::move(other.engine_);
    transfer_ = std::move(other.transfer_);
    upload_ = std::move(other.upload_);
    status_ = other.status_;
    http_version_ = other.http_version_;
    headers_ = std::move(other.headers_);
    url_ = std::move(other.url_);
  }
  return *this;
}

Response::~Response() {
  if (transfer_) detail::let_go(transfer_);
}

asio::awaitable<kelp::expected<std::optional<std::string>, Error>> Response::next() {
  std::shared_ptr<detail::Transfer> t = transfer_;
  auto more = detail::wait_feeding(t, upload_.get(), [](detail::Transfer& x) {
    return !x.body.empty() || x.done || x.error.has_value();
  });
  const bool woke = co_await std::move(more);
  if (!woke) co_return kelp::unexpected(detail::cancelled());
  std::optional<std::string> piece;
  std::optional<Error> failure;
  bool resume = false;
  {
    std::lock_guard lock(t->mu);
    if (!t->body.empty()) {
      piece.emplace();
      piece->swap(t->body);
      resume = t->paused;
      t->paused = false;
    } else if (t->error) {
      failure = *t->error;
    }
  }
  if (resume) detail::resume(t->driver, t);
  if (failure) co_return kelp::unexpected(std::move(*failure));
  co_return piece;
}

std::optional<std::optional<std::string>> Response::at_hand() {
  // A streamed upload is fed only while `next` waits.
  if (upload_ && upload_->source) return std::nullopt;
  const std::shared_ptr<detail::Transfer>& t = transfer_;
  std::optional<std::optional<std::string>> out;
  bool resume = false;
  {
    std::lock_guard lock(t->mu);
    if (!t->body.empty()) {
      out.emplace(std::string());
      (*out)->swap(t->body);
      resume = t->paused;
      t->paused = false;
    } else if (t->done && !t->error) {
      out.emplace(std::nullopt);
    }
  }
  if (resume) detail::resume(t->driver, t);
  return out;
}

// ---- ClientBuilder ----

ClientBuilder& ClientBuilder::connect_timeout(Duration d) {
  settings_.connect_timeout = d;
  return *this;
}

ClientBuilder& ClientBuilder::read_timeout(Duration d) {
  settings_.read_timeout = d;
  return *this;
}

ClientBuilder& ClientBuilder::tcp_keepalive(std::chrono::seconds idle) {
  settings_.tcp_keepalive = idle;
  return *this;
}

ClientBuilder& ClientBuilder::no_proxy() {
  settings_.proxy_mode = Settings::ProxyMode::none;
  settings_.proxy_url.clear();
  return *this;
}

kelp::expected<void, std::string> ClientBuilder::proxy(std::string_view url) {
  detail::ensure_curl();
  if (url.empty()) return kelp::unexpected(std::string("the proxy URL is empty"));
  std::string full(url);
  if (full.find("://") == std::string::npos) full = "http://" + full;
  CURLU* u = curl_url();
  if (!u) return kelp::unexpected(std::string("out of memory"));
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, full.c_str(), CURLU_NON_SUPPORT_SCHEME);
  std::string scheme;
  if (rc == CURLUE_OK) {
    char* s = nullptr;
    rc = curl_url_get(u, CURLUPART_SCHEME, &s, 0);
    if (s) scheme = ascii_lower(s);
    curl_free(s);
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return kelp::unexpected(std::string(curl_url_strerror(rc)));
  static constexpr std::string_view kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  if (std::find(std::begin(kSchemes), std::end(kSchemes), scheme) == std::end(kSchemes))
    return kelp::unexpected("unsupported proxy scheme \"" + scheme + "\"");
  settings_.proxy_mode = Settings::ProxyMode::url;
  settings_.proxy_url = std::move(full);
  return {};
}

std::string ClientBuilder::proxy_for(bool https) const {
  switch (settings_.proxy_mode) {
    case Settings::ProxyMode::environment:
      return detail::EnvironmentProxies::read().for_scheme(https);
    case Settings::ProxyMode::none:
      return {};
    case Settings::ProxyMode::url:
      return settings_.proxy_url;
  }
  return {};
}

std::optional<std::uint16_t> loopback_proxy_port(std::string_view proxy_url) {
  detail::ensure_curl();
  if (proxy_url.empty()) return std::nullopt;
  std::string full(proxy_url);
  if (full.find("://") == std::string::npos) full = "http://" + full;
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    const CURLUcode rc = curl_url_get(u, which, &text, 0);
    std::optional<std::string> out;
    if (rc == CURLUE_OK && text) out = std::string(text);
    curl_free(text);
    return out;
  };
  std::optional<std::string> scheme, host, port;
  if (curl_url_set(u, CURLUPART_URL, full.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    scheme = part(CURLUPART_SCHEME);
    host = part(CURLUPART_HOST);
    port = part(CURLUPART_PORT);
  }
  curl_url_cleanup(u);
  if (!scheme || !host) return std::nullopt;

  std::string name = ascii_lower(*host);
  while (!name.empty() && name.back() == '.') name.pop_back();
  bool loopback = name == "localhost" || name == "[::1]" || name == "[::]" || name == "0.0.0.0";
  if (!loopback) {
    in_addr v4{};
    loopback = ::inet_pton(AF_INET, name.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
  }
  if (!loopback) return std::nullopt;
  if (!port) return ascii_lower(*scheme) == "https" ? 443 : 1080;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
  if (ec != std::errc() || end != port->data() + port->size() || value > 65'535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

ClientBuilder& ClientBuilder::add_roots(RootCertificates roots) {
  settings_.roots.push_back(std::move(roots));
  return *this;
}

ClientBuilder& ClientBuilder::redirects(Redirects policy) {
  settings_.redirects = policy;
  return *this;
}

kelp::expected<Client, std::string> ClientBuilder::build() const {
  auto engine = detail::Engine::start(settings_);
  if (!engine) return kelp::unexpected(std::move(engine.error()));
  return Client(std::move(*engine));
}

}  // namespace kelp_net
