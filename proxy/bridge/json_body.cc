#include "proxy/bridge/json_body.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cctype>

#include "proxy/gateway/handler.h"

namespace kelp_proxy::json_body {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

constexpr std::string_view kDuplicate = "duplicate field `";

}  // namespace

bool is_json_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  const std::string type = lower(trim(content_type->substr(0, content_type->find(';'))));
  constexpr std::string_view kApp = "application/";
  if (!type.starts_with(kApp)) return false;
  const std::string_view sub = std::string_view(type).substr(kApp.size());
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

HttpResponse rejection(int status, std::string text) {
  return HttpResponse::whole(status, "text/plain; charset=utf-8", std::move(text));
}

boost::asio::awaitable<kelp::expected<boost::json::value, HttpResponse>> value(HttpRequest& request,
                                                                                std::size_t limit) {
  if (!is_json_type(request.header("content-type")))
    co_return kelp::make_unexpected(rejection(415, "Expected request with `Content-Type: application/json`"));
  std::string bytes;
  if (request.body) {
    auto got = co_await request.body->collect(limit);
    if (!got) {
      if (got.error() == BodyError::too_large)
        co_return kelp::make_unexpected(rejection(413, "Failed to buffer the request body: length limit exceeded"));
      co_return kelp::make_unexpected(rejection(400, "Failed to buffer the request body: the connection ended before the whole body arrived"));
    }
    bytes = std::move(*got);
    handler::note_held_body(co_await boost::asio::this_coro::executor, bytes.size());
  }
  auto parsed = kelp_text::conf::parse_json_text(bytes);
  if (!parsed) {
    // A repeated member is a fault of the data, not of the JSON text.
    if (parsed.error().starts_with(kDuplicate))
      co_return kelp::make_unexpected(rejection(422, "Failed to deserialize the JSON body into the target type: " + parsed.error()));
    co_return kelp::make_unexpected(rejection(400, "Failed to parse the request body as JSON: " + parsed.error()));
  }
  co_return std::move(*parsed);
}

}  // namespace kelp_proxy::json_body
