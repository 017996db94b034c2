#include "proxy/bridge/web_capture.h"

#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <utility>

#include "platform/background_thread.h"
#include "proxy/bridge/json_body.h"
#include "proxy/core/core.h"
#include "proxy/core/web_host.h"
#include "proxy/http/runtime.h"
#include "proxy/listen/capture.h"
#include "text/conf_reader.h"
#include "text/json.h"
#include "web/page_data.h"
#include "web/records.h"

namespace kelp_proxy::web {

namespace {

namespace bj = boost::json;
namespace conf = kelp_text::conf;
namespace ws = kelp_web::session;

constexpr std::string_view kSource = "browser extension";

using kelp_proxy::capture::body_json;

bool capturing(const Core& core) { return core.config()->settings.interception.capture; }

void write(const WebState& state, std::string_view host, std::string_view method, std::uint16_t status,
           std::string_view path, CaptureObject object) {
  state.capture(state.core->paths.data_dir, host, method, status, path, std::move(object));
}

// An object built already.
CaptureObject built(bj::object object) {
  return [object = std::move(object)]() mutable { return std::move(object); };
}

bj::string joined(const ws::Capture::Bytes& bytes) {
  bj::string out;
  out.reserve(bytes.size());
  for (const std::string& piece : bytes.pieces()) out.append(piece);
  return out;
}

// The capture files written one after another on a thread of their own. The answer to a piece
// never waits for them: while `max_waiting` files wait (the one being written included), a new one
// is dropped, which bounds the memory the queue holds (an ended reply's capture is up to 16 MiB).
// Captures are diagnostics and a file that cannot be written is simply missing; the log says when
// the writer fell behind and how many were dropped.
class CaptureQueue {
 public:
  CaptureQueue(CaptureSink sink, std::size_t max_waiting) : sink_(std::move(sink)), max_waiting_(max_waiting) {
    // Its files can always wait: woken for one, the thread must not take the processor from the
    // answer that handed it over.
    boost::asio::post(thread_, [] { (void)kelp_platform::make_background_thread(); });
  }

  void write(const std::filesystem::path& data_dir, std::string_view host, std::string_view method,
             std::uint16_t status, std::string_view path, CaptureObject object) {
    {
      std::lock_guard lock(mu_);
      if (waiting_ >= max_waiting_) {
        if (dropped_++ == 0)
          spdlog::warn("the capture writer is behind: captures are dropped until it catches up waiting={}",
                       waiting_);
        return;
      }
      ++waiting_;
    }
    boost::asio::post(thread_, [this, data_dir, host = std::string(host), method = std::string(method), status,
                                path = std::string(path), object = std::move(object)] {
      {
        const bj::value value(object());
        sink_(data_dir, host, method, status, path, value);
      }
      std::size_t dropped = 0;
      {
        std::lock_guard lock(mu_);
        if (--waiting_ == 0) dropped = std::exchange(dropped_, 0);
      }
      if (dropped > 0) spdlog::warn("the capture writer caught up dropped={}", dropped);
    });
  }
  ~CaptureQueue() { thread_.join(); }  // what was handed over is written

 private:
  CaptureSink sink_;
  const std::size_t max_waiting_;
  std::mutex mu_;
  std::size_t waiting_ = 0;  // guarded by mu_
  std::size_t dropped_ = 0;  // since the queue was last empty; guarded by mu_
  boost::asio::thread_pool thread_{1};
};

template <auto Member>
conf::Status text_into(const conf::Value& v, Observed& o) {
  return conf::read_into(conf::read_text(v), o.*Member);
}
template <auto Member>
conf::Status optional_text_into(const conf::Value& v, Observed& o) {
  return conf::read_into(conf::read_optional_text(v), o.*Member);
}

const conf::Field<Observed> kObservedFields[] = {
    {"site", text_into<&Observed::site>, true},
    {"kind", text_into<&Observed::kind>, true},
    {"method", optional_text_into<&Observed::method>},
    {"path", optional_text_into<&Observed::path>},
    {"status",
     [](const conf::Value& v, Observed& o) {
       if (v.null_form()) return conf::Status{};
       return conf::read_into(conf::read_u16(v), o.status);
     }},
    {"detail", [](const conf::Value&, Observed&) { return conf::Status{}; }},  // taken whole below
};

conf::Status read_observed_fields(const conf::Value& v, Observed& out) {
  return conf::read_record<Observed>(v, "struct Observed", kObservedFields, out,
                                     conf::RecordOptions{.ignore_unknown = true});
}

}  // namespace

kelp::expected<Observed, std::string> read_observed(const bj::value& json) {
  auto o = conf::read_json_value<Observed>(json, read_observed_fields, conf::Wording::json);
  if (!o) return o;
  if (const bj::value* detail = json.as_object().if_contains("detail")) o->detail = *detail;
  return o;
}

boost::asio::awaitable<HttpResponse> observe(WebState state, HttpRequest http) {
  auto body = co_await posted(state, http);
  if (!body) co_return std::move(body.error());
  auto seen = json_body::record(read_observed(*body));
  if (!seen) co_return std::move(seen.error());
  const Observed& o = *seen;
  // Only the two sites' own names: a file named after anything else is not ours to write.
  if (!capturing(*state.core) || (o.site != kClaudeSite && o.site != kChatgptSite))
    co_return json_answer(R"({"written":false})");
  const std::string method = o.method.value_or(o.kind);
  const std::string path = o.path.value_or("/" + o.kind);
  bj::object object;
  object["source"] = kSource;
  object["observed"] = o.kind;
  object["host"] = o.site;
  object["method"] = method;
  object["path"] = path;
  object["status"] = o.status ? bj::value(*o.status) : bj::value(nullptr);
  object["detail"] = o.detail;
  write(state, o.site, method, o.status.value_or(0), path, built(std::move(object)));
  co_return json_answer(R"({"written":true})");
}

boost::asio::awaitable<HttpResponse> page_data(WebState state, HttpRequest http) {
  auto body = co_await posted(state, http);
  if (!body) co_return std::move(body.error());
  auto page = json_body::record(kelp_web::page_data::read_page_data(*body));
  if (!page) co_return std::move(page.error());
  CoreHost host(state.core, Channel::extension);
  const kelp_web::page_data::PageDataResult result =
      cpu_bound([&] { return kelp_web::page_data::restore(host, *page); });
  if (result.applied && capturing(*state.core)) {
    bj::object object;
    object["source"] = kSource;
    object["observed"] = "page data";
    object["host"] = page->site;
    object["conversation"] = page->conversation;
    object["restored_values"] = result.restored;
    object["request"] = body_json(page->text);
    object["response"] = body_json(result.text);
    write(state, page->site, "PAGE", 200, "/page-data", built(std::move(object)));
  }
  co_return json_answer(kelp_web::page_data::encode(result));
}

bj::object exchange_object(const ws::Capture& capture, const ws::Finished* ended) {
  bj::object o;
  o["source"] = kSource;
  o["host"] = capture.site;
  o["method"] = capture.method;
  o["path"] = capture.path;
  o["decision"] = capture.decision;
  o["request"] = body_json(capture.request_body);
  if (capture.sent_body) o["upstream_request"] = body_json(*capture.sent_body);
  if (!ended) return o;
  o["status"] = ended->status ? bj::value(*ended->status) : bj::value(nullptr);
  o["content_type"] = ended->content_type ? bj::value(*ended->content_type) : bj::value(nullptr);
  o["route"] = ended->route;
  o["restored_values"] = ended->restored;
  o["unknown_events"] = ended->unknown_events;
  o["ended"] = ended->error.value_or("done");
  // Each reply joined once, straight into the string the object keeps.
  bj::string reply = joined(capture.reply);
  bj::string restored = joined(capture.restored_reply);
  const bool differs = restored != reply;
  o["upstream_response"] = body_json(std::move(reply));
  if (differs) o["response"] = body_json(std::move(restored));
  return o;
}

void write_capture(const WebState& state, ws::Capture capture) {
  auto kept = std::make_shared<const ws::Capture>(std::move(capture));
  write(state, kept->site, kept->method, 0, kept->path, [kept] { return exchange_object(*kept, nullptr); });
}

void write_capture(const WebState& state, ws::Finished ended) {
  if (!ended.capture) return;
  auto kept = std::make_shared<const ws::Finished>(std::move(ended));
  write(state, kept->capture->site, kept->capture->method, kept->status.value_or(0), kept->capture->path,
        [kept] { return exchange_object(*kept->capture, kept.get()); });
}

CaptureWriter queued_capture_writer(CaptureSink sink, std::size_t max_waiting) {
  auto queue = std::make_shared<CaptureQueue>(std::move(sink), max_waiting);
  return [queue](const std::filesystem::path& data_dir, std::string_view host, std::string_view method,
                 std::uint16_t status, std::string_view path, CaptureObject object) {
    queue->write(data_dir, host, method, status, path, std::move(object));
  };
}

CaptureWriter default_capture_writer() { return queued_capture_writer(&kelp_proxy::capture::write_value); }

}  // namespace kelp_proxy::web
