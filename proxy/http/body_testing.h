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

// Pieces handed out one by one, then the end or an error. The first `at_hand` pieces are there
// without waiting (and the end, when they are all and no error follows).
class Scripted final : public BodyStream {
 public:
  explicit Scripted(std::vector<std::string> pieces, std::optional<std::string> error = std::nullopt,
                    std::size_t at_hand = 0)
      : pieces_(pieces.begin(), pieces.end()),
        error_(std::move(error)),
        at_hand_(at_hand),
        end_at_hand_(at_hand >= pieces_.size() && !error_) {}
  boost::asio::awaitable<kelp::expected<std::optional<std::string>, std::string>> next() override {
    if (!pieces_.empty()) {
      std::string p = std::move(pieces_.front());
      pieces_.pop_front();
      co_return p;
    }
    if (error_) co_return kelp::unexpected(*error_);
    co_return std::nullopt;
  }
  std::optional<std::optional<std::string>> at_hand() override {
    if (at_hand_ > 0 && !pieces_.empty()) {
      --at_hand_;
      std::string p = std::move(pieces_.front());
      pieces_.pop_front();
      return p;
    }
    if (pieces_.empty() && end_at_hand_) return std::optional<std::string>();
    return std::nullopt;
  }

 private:
  std::deque<std::string> pieces_;
  std::optional<std::string> error_;
  std::size_t at_hand_;
  bool end_at_hand_;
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
