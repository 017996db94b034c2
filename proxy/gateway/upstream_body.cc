#include "proxy/gateway/upstream_body.h"

#include <utility>

namespace kelp_proxy {

namespace {

class UpstreamBody final : public BodyStream {
 public:
  UpstreamBody(kelp_net::Response response, std::string already)
      : already_(std::move(already)), response_(std::move(response)) {}

  boost::asio::awaitable<kelp::expected<std::optional<std::string>, std::string>> next() override {
    if (!already_.empty()) co_return std::exchange(already_, {});
    for (;;) {
      auto piece = co_await response_.next();
      if (!piece) co_return kelp::unexpected(std::move(piece.error().message));
      if (!*piece || !(*piece)->empty()) co_return std::move(*piece);
    }
  }

  std::optional<std::optional<std::string>> at_hand() override {
    if (!already_.empty()) return std::exchange(already_, {});
    for (;;) {
      auto piece = response_.at_hand();
      if (!piece || !*piece || !(*piece)->empty()) return piece;
    }
  }

 private:
  std::string already_;
  kelp_net::Response response_;
};

}  // namespace

std::unique_ptr<BodyStream> upstream_body(kelp_net::Response response, std::string already) {
  return std::make_unique<UpstreamBody>(std::move(response), std::move(already));
}

}  // namespace kelp_proxy
