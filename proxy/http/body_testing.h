#pragma once
// An answer body of scripted pieces for the tests of the roads that pass bodies on.
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proxy/http/http_message.h"

namespace kelp_proxy::testing {

// Pieces handed out one by one, then the end or an error.
class Scripted final : public BodyStream {
 public:
  explicit Scripted(std::vector<std::string> pieces, std::optional<std::string> error = std::nullopt)
      : pieces_(pieces.begin(), pieces.end()), error_(std::move(error)) {}
  boost::asio::awaitable<kelp::expected<std::optional<std::string>, std::string>> next() override {
    if (!pieces_.empty()) {
      std::string p = std::move(pieces_.front());
      pieces_.pop_front();
      co_return p;
    }
    if (error_) co_return kelp::unexpected(*error_);
    co_return std::nullopt;
  }

 private:
  std::deque<std::string> pieces_;
  std::optional<std::string> error_;
};

// A request as a server hands it to a road, its body in memory.
inline HttpRequest request_of(std::string method, std::string target, Headers headers = {}, std::string body = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.body = std::make_unique<FixedBody>(std::move(body));
  return r;
}

}  // namespace kelp_proxy::testing
