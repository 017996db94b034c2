#include "proxy/bridge/web_chat.h"

#include <spdlog/spdlog.h>

#include "proxy/bridge/json_body.h"
#include "proxy/bridge/web_capture.h"
#include "proxy/core/core.h"
#include "proxy/core/web_host.h"
#include "proxy/http/runtime.h"
#include "text/base64.h"
#include "text/json.h"
#include "web/decide.h"
#include "web/records.h"

namespace kelp_proxy::web {

namespace {

namespace ws = kelp_web::session;
namespace wd = kelp_web::decide;

HttpResponse chunk_answer(std::string_view bytes) {
  // Sized once and encoded in place: a piece may be 64 KiB and more.
  std::string json;
  json.reserve(bytes.size() / 3 * 4 + 16);
  json = R"({"chunk":")";
  kelp_text::base64::encode(bytes, json);  // base64 needs no escaping
  json += "\"}";
  return json_answer(std::move(json));
}

}  // namespace

boost::asio::awaitable<HttpResponse> request(WebState state, HttpRequest http) {
  auto body = co_await posted(state, http);
  if (!body) co_return std::move(body.error());
  auto asked = json_body::record(wd::read_web_request(*body));
  if (!asked) co_return std::move(asked.error());
  const wd::WebRequest& req = *asked;
  state.core->seen(Channel::extension);

  CoreHost host(state.core, Channel::extension);
  auto [decision, session] = cpu_bound([&] { return wd::decide(host, req, *state.drafts); });

  std::optional<ws::Capture> capture;
  if (state.core->config()->settings.interception.capture) capture = ws::Capture::make(req, decision);
  if (!session) {
    if (capture) write_capture(state, std::move(*capture));
    co_return json_answer(wd::encode(decision));
  }

  if (capture) {
    capture->decision.as_object()["restores_reply"] = true;
    session->capture = std::move(capture);
  }
  kelp::expected<ws::Sessions::Inserted, ws::Sessions::NotFiled> filed =
      kelp::make_unexpected(ws::Sessions::NotFiled{});
  {
    std::lock_guard lock(state.sessions->mu);
    filed = state.sessions->sessions.insert(host, std::move(*session));
  }
  if (!filed) {
    // No ticket could be made: the body goes as decided, its reply shows placeholders; the
    // exchange was recorded as a failure.
    spdlog::error("could not keep the reply session error=\"{}\"", filed.error().error);
    write_capture(state, std::move(filed.error().finished));
    co_return json_answer(wd::encode(decision));
  }
  decision.ticket = std::move(filed->ticket);
  for (ws::Finished& dropped : filed->finished) write_capture(state, std::move(dropped));
  co_return json_answer(wd::encode(decision));
}

boost::asio::awaitable<HttpResponse> response(WebState state, HttpRequest http) {
  auto body = co_await posted(state, http);
  if (!body) co_return std::move(body.error());
  auto piece = json_body::record(ws::read_web_chunk(*body));
  if (!piece) co_return std::move(piece.error());
  body->emplace_null();  // the base64 text is no longer needed
  auto bytes = piece->bytes();
  if (!bytes) co_return deny(400, "chunk is not base64");

  std::optional<ws::Session> session;
  {
    std::lock_guard lock(state.sessions->mu);
    session = state.sessions->sessions.take(piece->ticket);
  }
  if (!session) co_return chunk_answer(*bytes);

  CoreHost host(state.core, Channel::extension);
  ws::Fed fed = cpu_bound([&] { return ws::feed(host, std::move(*session), *piece, std::move(*bytes)); });
  if (fed.finished) write_capture(state, std::move(*fed.finished));
  if (fed.session) {
    std::lock_guard lock(state.sessions->mu);
    state.sessions->sessions.put_back(std::move(piece->ticket), std::move(*fed.session));
  }
  // A restoration that threw ended its session, recorded; the piece fails as before.
  if (fed.failure) std::rethrow_exception(fed.failure);
  co_return chunk_answer(fed.out);
}

}  // namespace kelp_proxy::web
