#pragma once
// A client's request body handed to the HTTP client piece by piece as the upstream connection
// takes it, for roads that pass a body on without looking at it: nothing but the piece in flight
// is held, and a client that sends slowly only makes the upstream wait.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "net/client.h"
#include "proxy/http/http_message.h"

namespace kelp_proxy {

class RequestSource final : public kelp_net::BodySource {
 public:
  RequestSource(std::unique_ptr<RequestBody> body, std::size_t limit) : body_(std::move(body)), limit_(limit) {}

  boost::asio::awaitable<kelp::expected<std::optional<std::string>, std::string>> next() override;

  // Why the body could not be read, once it could not.
  std::optional<BodyError> error() const { return error_; }
  // Whether any of the body was read: past that the request cannot be sent again.
  bool touched() const { return touched_; }
  // No more reads: the answer has begun, and the body's connection may now be busy writing it.
  // A read after this breaks the upload off rather than read a socket someone else reads.
  void close() { closed_ = true; }

 private:
  std::unique_ptr<RequestBody> body_;
  std::size_t limit_;
  std::optional<BodyError> error_;
  bool touched_ = false;
  bool closed_ = false;
};

// `request` made to send `body` piece by piece within `limit`: with the length the client
// declared, or chunked. The source stays the caller's to ask what became of the body.
std::shared_ptr<RequestSource> stream_body(kelp_net::Request& request, std::unique_ptr<RequestBody> body,
                                           std::size_t limit);

}  // namespace kelp_proxy
