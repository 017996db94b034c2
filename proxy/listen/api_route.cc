#include "proxy/listen/api_route.h"

#include "proxy/core/core.h"
#include "proxy/listen/capture.h"
#include "proxy/listen/capture_stream.h"
#include "proxy/listen/forward.h"

namespace kelp_proxy::listen {

namespace {

// The part of an answer already read, then the rest as it comes.
class Rest final : public BodyStream {
 public:
  Rest(std::string already, std::unique_ptr<BodyStream> inner) : already_(std::move(already)), inner_(std::move(inner)) {}
  boost::asio::awaitable<kelp::expected<std::optional<std::string>, std::string>> next() override {
    if (!already_.empty()) co_return std::exchange(already_, {});
    co_return co_await inner_->next();
  }

 private:
  std::string already_;
  std::unique_ptr<BodyStream> inner_;
};

}  // namespace

boost::asio::awaitable<HttpResponse> api_route(HttpRequest request, std::string host, std::shared_ptr<Core> core,
                                               handler::Provider provider, std::optional<std::string> upstream,
                                               bool ignore_disabled, Channel channel) {
  const std::uint64_t limit = max_body(*core);
  const bool capture = core->config()->settings.interception.capture;
  auto collected = co_await collect_limited(request.body.get(), limit);
  if (!collected) co_return refused_body(collected.error());

  std::string_view path = request.path();
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string api_path(path);
  const std::string capture_path = "/" + api_path;
  const std::string method = request.method;
  const Headers app_headers = request.headers;
  std::string app_body = capture ? *collected : std::string();

  HttpRequest road;
  road.method = request.method;
  road.target = std::move(request.target);
  road.headers = std::move(request.headers);
  road.body = std::make_unique<FixedBody>(std::move(*collected));
  HttpResponse answer = co_await handler::handle_with(core, provider, std::move(api_path), std::move(road),
                                                      std::move(upstream), ignore_disabled, channel);
  const auto status = static_cast<std::uint16_t>(answer.status);
  const std::filesystem::path& data_dir = core->paths.data_dir;

  if (capture) {
    if (auto* whole = std::get_if<std::string>(&answer.body)) {
      capture::write_exchange(data_dir, {.host = host,
                                         .method = method,
                                         .path = capture_path,
                                         .request_headers = app_headers,
                                         .response_headers = answer.headers,
                                         .request = app_body,
                                         .response = *whole,
                                         .status = status});
    } else {
      auto& stream = std::get<std::unique_ptr<BodyStream>>(answer.body);
      stream = std::make_unique<CaptureStream>(
          std::move(stream), CaptureStream::Exchange{data_dir, std::move(host), method, capture_path, app_headers,
                                                     answer.headers, std::move(app_body), status});
    }
    co_return answer;
  }
  if (status < 400) co_return answer;

  // An error answer is kept as an error file, which holds at most capture::kBodyLimit bytes; a
  // longer one is not gathered but streams on after the part read.
  if (auto* whole = std::get_if<std::string>(&answer.body)) {
    capture::write_error(data_dir, host, method, capture_path, status, answer.headers, *whole);
    co_return answer;
  }
  auto& stream = std::get<std::unique_ptr<BodyStream>>(answer.body);
  std::string read;
  bool ended = false;
  while (read.size() <= capture::kBodyLimit) {
    auto piece = co_await stream->next();
    if (!piece) {  // what came is what the app gets
      read.clear();
      ended = true;
      break;
    }
    if (!*piece) {
      ended = true;
      break;
    }
    read += **piece;
  }
  capture::write_error(data_dir, host, method, capture_path, status, answer.headers, read);
  if (ended)
    answer.body = std::move(read);
  else
    stream = std::make_unique<Rest>(std::move(read), std::move(stream));
  co_return answer;
}

std::optional<HttpResponse> refuse_gated(Core& core, std::string_view route) {
  const kelp_config::Mode mode = core.config()->settings.behavior.mode;
  if (core.is_running()) return std::nullopt;
  note_signal(core, route, mode, Outcome::blocked, {}, 0, std::nullopt, "proxy_paused");
  return plain(503, kPaused);
}

void note_signal(Core& core, std::string_view route, kelp_config::Mode mode, Outcome outcome,
                 const KindCounts& redacted, std::uint64_t restored, std::optional<std::uint16_t> upstream_status,
                 std::optional<std::string_view> code) {
  std::uint64_t changed = restored;
  for (const auto& [kind, n] : redacted) changed += n;
  const bool remarkable = outcome == Outcome::warned || outcome == Outcome::blocked || outcome == Outcome::error ||
                          outcome == Outcome::rate_limited;
  if (changed == 0 && !remarkable && !code) return;
  ActivityRecord record =
      ActivityRecord::make(std::string(kClaudeSite), std::string(route), std::string(mode_text(mode)));
  record.channel = Channel::desktop;
  record.redacted = redacted;
  record.restored = restored;
  record.outcome = outcome;
  record.upstream_status = upstream_status;
  if (code) record.error = std::string(*code);
  core.record(std::move(record));
}

}  // namespace kelp_proxy::listen
