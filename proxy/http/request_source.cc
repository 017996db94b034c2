#include "proxy/http/request_source.h"

namespace kelp_proxy {

boost::asio::awaitable<kelp::expected<std::optional<std::string>, std::string>> RequestSource::next() {
  if (closed_ || !body_) co_return kelp::unexpected(std::string("the request body is no longer read"));
  touched_ = true;
  auto piece = co_await body_->next(limit_);
  if (!piece) {
    error_ = piece.error();
    co_return kelp::unexpected(std::string(piece.error() == BodyError::too_large ? "the request body is too large"
                                                                                 : "the client's body broke off"));
  }
  co_return std::move(*piece);
}

std::shared_ptr<RequestSource> stream_body(kelp_net::Request& request, std::unique_ptr<RequestBody> body,
                                           std::size_t limit) {
  request.length = body ? body->declared_length() : std::optional<std::uint64_t>(0);
  auto source = std::make_shared<RequestSource>(std::move(body), limit);
  request.source = source;
  return source;
}

}  // namespace kelp_proxy
