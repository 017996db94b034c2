#include "proxy/listen/completion_route.h"

#include "adapters/claude_completion.h"
#include "proxy/core/core.h"
#include "proxy/gateway/upstream_body.h"
#include "proxy/listen/api_route.h"
#include "proxy/listen/capture_stream.h"
#include "proxy/listen/forward.h"
#include "proxy/listen/site_routes.h"

namespace kelp_proxy::listen {

namespace net = boost::asio;
using kelp_adapters::claude_completion::ReplyStream;
using kelp_config::Mode;

RestoredReply::RestoredReply(std::unique_ptr<BodyStream> upstream, std::unique_ptr<ReplyStream> reply, Done done)
    : upstream_(std::move(upstream)), reply_(std::move(reply)), done_(std::move(done)) {}

RestoredReply::~RestoredReply() {
  try {
    finish(std::nullopt);
  } catch (...) {  // a record that cannot be written never fails the answer
  }
}

void RestoredReply::finish(std::optional<std::string> code) {
  if (!done_) return;
  Done done = std::move(done_);
  done_ = nullptr;
  done(reply_ ? reply_->report().restored : 0, std::move(code));
}

net::awaitable<kelp::expected<std::optional<std::string>, std::string>> RestoredReply::next() {
  for (;;) {
    if (ended_) {
      if (!error_) co_return std::optional<std::string>();
      std::string error = std::move(*error_);
      error_.reset();
      co_return kelp::unexpected(std::move(error));
    }
    auto piece = co_await upstream_->next();
    if (!piece || !*piece) {
      // What the restorer still holds goes out first; a break then ends the answer as a break.
      std::string rest = reply_ ? reply_->finish() : std::string();
      ended_ = true;
      if (!piece) error_ = std::move(piece.error());
      finish(error_ ? std::optional<std::string>("upstream_cut") : std::nullopt);
      if (!rest.empty()) co_return std::optional<std::string>(std::move(rest));
      continue;
    }
    if (!reply_) co_return piece;
    std::string out = reply_->push(**piece);
    if (!out.empty()) co_return std::optional<std::string>(std::move(out));
  }
}

net::awaitable<HttpResponse> completion_route(std::shared_ptr<Core> core, std::string host, HttpRequest request,
                                              std::string id) {
  // Shared with the reply, which records the exchange when it ends.
  auto notes = std::make_shared<RouteNotes>();
  notes->route = "claude_completion";
  if (auto refused = refuse_gated(*core, notes->route)) co_return std::move(*refused);
  notes->mode = core->config()->settings.behavior.mode;
  const bool rewrites = notes->mode != Mode::off;
  Rewrite rewrite = [&](std::string_view body) { return completion_rewrite(*core, *notes, id, body); };
  auto prepared = co_await prepare(core, request, rewrites, rewrite);
  if (!prepared) {
    note_signal(*core, notes->route, notes->mode, notes->outcome, notes->redacted, 0, std::nullopt, notes->code);
    co_return std::move(prepared.error());
  }
  const kelp_engine::ScopeId scope = notes->scope ? *notes->scope : core->vault->conversation_scope(id);
  const auto restorer = [&]() -> std::unique_ptr<ReplyStream> {
    if (notes->mode != Mode::redact) return nullptr;
    return std::make_unique<ReplyStream>(core->engine, scope);
  };

  auto sent = co_await send_prepared(core, host, *prepared);
  if (!sent) {
    if (auto code = exchange_failure(sent.error()))
      note_signal(*core, notes->route, notes->mode, Outcome::error, notes->redacted, 0, std::nullopt, *code);
    co_return std::move(sent.error());
  }
  const auto status = static_cast<std::uint16_t>(sent->status());
  const Outcome outcome = status == 429 ? Outcome::rate_limited : notes->outcome;

  if (status >= 400) {
    // An error answer is no stream: read whole, restored, and kept as an error file like the
    // other site routes' errors.
    auto whole = co_await read_answer(std::move(*sent));
    if (!whole) {
      if (auto code = exchange_failure(whole.error()))
        note_signal(*core, notes->route, notes->mode, Outcome::error, notes->redacted, 0, status, *code);
      co_return std::move(whole.error());
    }
    std::string final_body = whole->body;
    std::uint64_t restored = 0;
    if (auto reply = restorer()) {
      final_body = reply->push(whole->body);
      final_body += reply->finish();
      restored = reply->report().restored;
    }
    note_signal(*core, notes->route, notes->mode, outcome, notes->redacted, restored, status, notes->code);
    co_return finish_captured(*core, host, *prepared, *whole, notes->received, std::move(final_body));
  }

  Headers headers = response_headers(sent->headers(), false);
  RestoredReply::Done done = [core, notes, outcome, status](std::uint64_t restored, std::optional<std::string> broke) {
    std::optional<std::string_view> code = notes->code;
    if (broke) code = *broke;
    note_signal(*core, notes->route, notes->mode, broke ? Outcome::error : outcome, notes->redacted, restored, status,
                code);
  };
  std::unique_ptr<BodyStream> body =
      std::make_unique<RestoredReply>(upstream_body(std::move(*sent)), restorer(), std::move(done));
  if (core->config()->settings.interception.capture) {
    std::string app_body = notes->received.empty() ? prepared->body : notes->received;
    body = std::make_unique<CaptureStream>(
        std::move(body), CaptureStream::Exchange{core->paths.data_dir, host, prepared->method, prepared->path,
                                                 prepared->headers, headers, std::move(app_body), status});
  }
  HttpResponse answer;
  answer.status = status;
  answer.headers = std::move(headers);
  answer.body = std::move(body);
  co_return answer;
}

}  // namespace kelp_proxy::listen
