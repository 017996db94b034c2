#include "proxy/listen/forward.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "config/hosts.h"
#include "net/text.h"
#include "proxy/core/clients.h"
#include "proxy/core/core.h"
#include "proxy/gateway/handler.h"
#include "proxy/gateway/upstream_body.h"
#include "proxy/http/request_source.h"
#include "proxy/http/runtime.h"
#include "proxy/listen/capture.h"
#include "proxy/listen/capture_stream.h"
#include "proxy/listen/connect_head.h"

namespace kelp_proxy::listen {

namespace {

constexpr std::uint64_t kMiB = 1'048'576;

// Connection-level fields: each side of the proxy sets its own.
constexpr std::array<std::string_view, 12> kHopByHop = {
    "te",         "host",           "trailer",          "upgrade",           "trailers",           "connection",
    "keep-alive", "content-length", "proxy-connection", "transfer-encoding", "proxy-authenticate", "proxy-authorization"};

bool hop_by_hop(std::string_view name) {
  return std::any_of(kHopByHop.begin(), kHopByHop.end(), [&](std::string_view h) { return kelp_net::iequals(name, h); });
}

// `headers` without the connection-level names and `also`; names lower-cased when `lower` (the
// app's side keeps names in lower case, as HTTP/2 requires).
Headers filtered(const Headers& headers, std::string_view also, bool lower) {
  Headers out;
  out.reserve(headers.size());
  for (const Header& h : headers) {
    if (hop_by_hop(h.name) || (!also.empty() && kelp_net::iequals(h.name, also))) continue;
    out.push_back({lower ? kelp_net::ascii_lower(h.name) : h.name, h.value});
  }
  return out;
}

bool bodiless(std::string_view method) { return method == "GET" || method == "HEAD"; }

std::string claude_text(std::string_view before, std::string_view after) {
  return std::string(before) + std::string(kelp_config::kClaudeDomain) + std::string(after);
}

struct Read {
  std::string body;
  bool over = false;    // more than the bound: `body` holds what was read
  bool broken = false;  // the answer broke off
};

boost::asio::awaitable<Read> read_bounded(kelp_net::Response& response, std::size_t bound) {
  Read r;
  for (;;) {
    auto piece = co_await response.next();
    if (!piece) {
      r.broken = true;
      co_return r;
    }
    if (!*piece) co_return r;
    r.body += **piece;
    if (r.body.size() > bound) {
      r.over = true;
      co_return r;
    }
  }
}

HttpResponse answer(int status, Headers headers, std::unique_ptr<BodyStream> body) {
  HttpResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// Sends `request`; a second time, with a new client, only when the first attempt certainly
// never reached the host and the caller can send the body again.
boost::asio::awaitable<kelp::expected<kelp_net::Response, kelp_net::Error>> send_once_more(
    Core& core, const kelp_net::Client& client, const kelp_net::Request& request, bool replayable) {
  auto sent = co_await client.send(request);
  if (sent) co_return sent;
  if (!replayable || !handler::never_sent(sent.error())) {
    spdlog::warn("upstream request failed error=\"{}\"", sent.error().message);
    co_return sent;
  }
  spdlog::warn("upstream request failed; retrying with a new client error=\"{}\"", sent.error().message);
  auto again = fresh_upstream_client(core);
  if (!again) co_return sent;
  sent = co_await again->send(request);
  if (!sent) spdlog::warn("upstream request failed error=\"{}\"", sent.error().message);
  co_return sent;
}

}  // namespace

std::optional<std::string> upstream_url(std::string_view host, std::string_view target) {
  if (target.empty()) target = "/";
  if (!dns_name(host) || target.front() != '/') return std::nullopt;
  std::string url = "https://";
  url.append(host).append(target);
  return url;
}

kelp::expected<kelp_net::Client, std::string> upstream_client(const Core& core) {
  return core.clients()->interception;
}

kelp::expected<kelp_net::Client, std::string> fresh_upstream_client(Core& core) {
  if (auto rebuilt = core.refresh_clients(); !rebuilt) return kelp::unexpected(std::move(rebuilt.error()));
  return core.clients()->interception;
}

std::uint64_t max_body(const Core& core) { return std::uint64_t{core.config()->settings.proxy.max_body_mb} * kMiB; }

boost::asio::awaitable<kelp::expected<std::string, BodyError>> collect_limited(RequestBody* body, std::uint64_t limit) {
  if (!body) co_return std::string();
  co_return co_await body->collect(static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX)));
}

HttpResponse refused_body(BodyError error) {
  return error == BodyError::too_large ? plain(413, kTooLarge) : plain(400, kUnreadableBody);
}

Headers copy_headers(const Headers& headers, bool buffered) {
  return filtered(headers, buffered ? "accept-encoding" : "", false);
}

Headers response_headers(const Headers& headers, bool buffered) {
  return filtered(headers, buffered ? "content-encoding" : "", true);
}

std::optional<std::string_view> exchange_failure(const HttpResponse& answer) {
  const auto* text = std::get_if<std::string>(&answer.body);
  if (answer.status != 502 || !text) return std::nullopt;
  if (text->ends_with(" was cut off.")) return "upstream_cut";
  return "upstream_unreachable";
}

HttpResponse plain(std::uint16_t status, std::string_view text) {
  return HttpResponse::whole(status, "text/plain; charset=utf-8", std::string(text));
}

HttpResponse buffered(std::uint16_t status, const Headers& upstream_headers, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers = response_headers(upstream_headers, true);
  r.set_header("content-length", std::to_string(body.size()));
  r.body = std::move(body);
  return r;
}

boost::asio::awaitable<kelp::expected<kelp_net::Response, HttpResponse>> send_prepared(std::shared_ptr<Core> core,
                                                                                      std::string host,
                                                                                      Prepared prepared) {
  auto url = upstream_url(host, prepared.path);
  if (!url) co_return kelp::unexpected(plain(400, kNotOnHost));
  kelp_net::Request request;
  request.method = prepared.method;
  request.url = std::move(*url);
  request.headers = std::move(prepared.headers);
  std::erase_if(request.headers, [](const Header& h) { return kelp_net::iequals(h.name, "accept-encoding"); });
  request.headers.push_back({"accept-encoding", "identity"});
  if (!prepared.body.empty()) request.body = std::move(prepared.body);

  const std::string unreachable = claude_text("Kelp could not reach ", ".");
  auto client = upstream_client(*core);
  if (!client) co_return kelp::unexpected(plain(502, unreachable));
  auto sent = co_await send_once_more(*core, *client, request, true);
  if (!sent) co_return kelp::unexpected(plain(502, unreachable));
  co_return std::move(*sent);
}

boost::asio::awaitable<kelp::expected<UpstreamAnswer, HttpResponse>> read_answer(kelp_net::Response response) {
  UpstreamAnswer out;
  out.status = static_cast<std::uint16_t>(response.status());
  out.headers = response.headers();
  Read read = co_await read_bounded(response, kBufferedAnswerLimit);
  if (read.broken) co_return kelp::unexpected(plain(502, claude_text("The response from ", " was cut off.")));
  if (read.over)
    co_return kelp::unexpected(answer(out.status, response_headers(out.headers, false),
                                      upstream_body(std::move(response), std::move(read.body))));
  out.body = std::move(read.body);
  co_return out;
}

boost::asio::awaitable<kelp::expected<UpstreamAnswer, HttpResponse>> exchange(std::shared_ptr<Core> core,
                                                                              std::string host, Prepared prepared) {
  auto sent = co_await send_prepared(std::move(core), std::move(host), std::move(prepared));
  if (!sent) co_return kelp::unexpected(std::move(sent.error()));
  co_return co_await read_answer(std::move(*sent));
}

boost::asio::awaitable<HttpResponse> forward_stream(std::shared_ptr<Core> core, std::string host,
                                                    HttpRequest request) {
  const bool capture = core->config()->settings.interception.capture;
  auto client = upstream_client(*core);
  if (!client) co_return plain(502, kSiteUnreachable);

  const std::string path = request.target.empty() ? std::string("/") : request.target;
  auto url = upstream_url(host, path);
  if (!url) co_return plain(400, kNotOnHost);
  kelp_net::Request upstream;
  upstream.method = request.method;
  upstream.url = std::move(*url);
  upstream.headers = copy_headers(request.headers, false);

  // The body is kept for the capture, and only a body the proxy holds is sent twice. Without a
  // capture it streams to the host as the host takes it, never held whole. GET and HEAD send
  // none; their body is read only for the capture.
  std::string kept;
  std::shared_ptr<RequestSource> source;
  if (capture) {
    auto collected = co_await collect_limited(request.body.get(), max_body(*core));
    if (!collected) co_return refused_body(collected.error());
    kept = std::move(*collected);
    handler::note_held_body(co_await boost::asio::this_coro::executor, kept.size());
    if (!bodiless(request.method)) upstream.body = kept;
  } else if (!bodiless(request.method)) {
    const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(max_body(*core), SIZE_MAX));
    source = stream_body(upstream, std::move(request.body), limit);
    if (upstream.length && *upstream.length > limit) co_return refused_body(BodyError::too_large);
  }
  auto sent = co_await send_once_more(*core, *client, upstream, !source);
  if (source) source->close();
  if (!sent) co_return source && source->error() ? refused_body(*source->error()) : plain(502, kSiteUnreachable);
  const auto status = static_cast<std::uint16_t>(sent->status());
  const std::filesystem::path& data_dir = core->paths.data_dir;

  if (!capture && status >= 400) {
    // Kept as an error file; the file holds at most capture::kBodyLimit bytes, so an answer
    // longer than that is not gathered but streams on after the part read.
    Read read = co_await read_bounded(*sent, capture::kBodyLimit);
    capture::write_error(data_dir, host, request.method, path, status, sent->headers(), read.body);
    if (!read.over) co_return buffered(status, sent->headers(), std::move(read.body));
    Headers headers = response_headers(sent->headers(), false);
    co_return answer(status, std::move(headers), upstream_body(std::move(*sent), std::move(read.body)));
  }

  Headers headers = response_headers(sent->headers(), false);
  std::unique_ptr<BodyStream> body = upstream_body(std::move(*sent));
  if (capture)
    body = std::make_unique<CaptureStream>(
        std::move(body), CaptureStream::Exchange{data_dir, std::move(host), request.method, path,
                                                 std::move(upstream.headers), headers, std::move(kept), status});
  co_return answer(status, std::move(headers), std::move(body));
}

boost::asio::awaitable<kelp::expected<Prepared, HttpResponse>> prepare(std::shared_ptr<Core> core,
                                                                       HttpRequest& request, bool rewrites,
                                                                       const Rewrite& rewrite) {
  auto collected = co_await collect_limited(request.body.get(), max_body(*core));
  if (!collected) co_return kelp::unexpected(refused_body(collected.error()));
  handler::note_held_body(co_await boost::asio::this_coro::executor, collected->size());
  Prepared p;
  p.path = request.target.empty() ? std::string("/") : request.target;
  if (rewrites && !collected->empty()) {
    auto rewritten = rewrite_sized(*collected, rewrite);
    if (!rewritten) co_return kelp::unexpected(std::move(rewritten.error()));
    p.body = std::move(*rewritten);
  } else {
    p.body = std::move(*collected);
  }
  p.headers = copy_headers(request.headers, true);
  p.method = request.method;
  co_return p;
}

kelp::expected<std::string, HttpResponse> rewrite_sized(std::string_view body, const Rewrite& rewrite) {
  if (body.size() <= kRewriteInPlace) return rewrite(body);
  return cpu_bound([&] { return rewrite(body); });
}

HttpResponse finish_captured(const Core& core, std::string_view host, const Prepared& prepared,
                             const UpstreamAnswer& upstream, std::string_view app_body, std::string final_body) {
  const bool capture = core.config()->settings.interception.capture;
  const std::filesystem::path& data_dir = core.paths.data_dir;
  if (capture) {
    const std::string_view request = app_body.empty() ? std::string_view(prepared.body) : app_body;
    capture::write_exchange(
        data_dir,
        {.host = host,
         .method = prepared.method,
         .path = prepared.path,
         .request_headers = prepared.headers,
         .response_headers = upstream.headers,
         .request = request,
         .response = final_body,
         .upstream_request = prepared.body != request ? std::optional<std::string_view>(prepared.body) : std::nullopt,
         .upstream_response =
             upstream.body != final_body ? std::optional<std::string_view>(upstream.body) : std::nullopt,
         .status = upstream.status});
  } else if (upstream.status >= 400) {
    capture::write_error(data_dir, host, prepared.method, prepared.path, upstream.status, upstream.headers,
                         upstream.body);
  }
  return buffered(upstream.status, upstream.headers, std::move(final_body));
}

}  // namespace kelp_proxy::listen
