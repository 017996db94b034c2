#include "proxy/http/http_message.h"

#include <algorithm>

namespace kelp_proxy {

boost::asio::awaitable<kelp::expected<std::string, BodyError>> FixedBody::collect(std::size_t limit) {
  if (bytes_.size() > limit) co_return kelp::unexpected(BodyError::too_large);
  co_return std::move(bytes_);
}

boost::asio::awaitable<kelp::expected<std::optional<std::string>, BodyError>> RequestBody::next(std::size_t limit) {
  if (whole_given_) co_return std::nullopt;
  whole_given_ = true;
  auto whole = co_await collect(limit);
  if (!whole) co_return kelp::unexpected(whole.error());
  if (whole->empty()) co_return std::nullopt;
  co_return std::move(*whole);
}

std::string_view HttpRequest::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> HttpRequest::query() const {
  std::string_view t = target;
  const auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return t.substr(q + 1);
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const { return first_value(headers, name); }

HttpResponse HttpResponse::whole(int status, std::string_view content_type, std::string body) {
  HttpResponse r;
  r.status = status;
  if (!content_type.empty()) r.headers.push_back({"content-type", std::string(content_type)});
  r.body = std::move(body);
  return r;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return first_value(headers, name);
}

void HttpResponse::set_header(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return h.name == name; });
  headers.push_back({std::string(name), std::move(value)});
}

std::optional<std::string_view> first_value(const Headers& headers, std::string_view name) {
  for (const Header& h : headers)
    if (h.name == name) return std::string_view(h.value);
  return std::nullopt;
}

bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b <= 0x7E) || b == '\t';
  });
}

}  // namespace kelp_proxy
