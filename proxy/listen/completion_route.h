#pragma once
// The Claude site's completion call on the decrypted road ("chat_conversations/{id}/completion"
// and "retry_completion"): its JSON prompt redacted in the conversation's scope, and its reply
// of server-sent events restored in that scope as it streams, piece by piece, so the app shows
// the answer as it is written and with the real values. The exchange is recorded once, when the
// reply ends (or breaks, or the app goes away), like the other site routes.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "proxy/http/http_message.h"

namespace kelp_adapters::claude_completion {
class ReplyStream;
}

namespace kelp_proxy {
class Core;
}

namespace kelp_proxy::listen {

// A POST to a completion path of conversation `id`; always an answer.
boost::asio::awaitable<HttpResponse> completion_route(std::shared_ptr<Core> core, std::string host,
                                                      HttpRequest request, std::string id);

// The reply body restored as it streams: each upstream piece goes through `reply` (none: passed
// on unchanged) and what it gives is passed on at once. `done` runs exactly once, with the
// number of placeholders restored and the code of a break ("upstream_cut") if any: when the
// reply ends, when it breaks, or, when neither happened, as the body is dropped.
class RestoredReply final : public BodyStream {
 public:
  using Done = std::function<void(std::uint64_t restored, std::optional<std::string> code)>;
  RestoredReply(std::unique_ptr<BodyStream> upstream,
                std::unique_ptr<kelp_adapters::claude_completion::ReplyStream> reply, Done done);
  ~RestoredReply() override;

  boost::asio::awaitable<kelp::expected<std::optional<std::string>, std::string>> next() override;

 private:
  void finish(std::optional<std::string> code);

  std::unique_ptr<BodyStream> upstream_;
  std::unique_ptr<kelp_adapters::claude_completion::ReplyStream> reply_;
  Done done_;
  bool ended_ = false;
  std::optional<std::string> error_;  // the break to pass on once the held text is out
};

}  // namespace kelp_proxy::listen
