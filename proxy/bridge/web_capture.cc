#include "proxy/bridge/web_capture.h"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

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

// The capture directory's files written one after another on a thread of their own. While more
// than kMaxWaiting files wait, a caller writes its own file (off the event loop), which bounds
// what the queue holds.
class CaptureQueue {
 public:
  static constexpr std::size_t kMaxWaiting = 64;

  void write(const std::filesystem::path& data_dir, std::string_view host, std::string_view method,
             std::uint16_t status, std::string_view path, CaptureObject object) {
    if (waiting_.fetch_add(1) >= kMaxWaiting) {
      cpu_bound([&] {
        const bj::value value(object());
        kelp_proxy::capture::write_value(data_dir, host, method, status, path, value);
      });
      waiting_.fetch_sub(1);
      return;
    }
    boost::asio::post(thread_, [this, data_dir, host = std::string(host), method = std::string(method), status,
                                path = std::string(path), object = std::move(object)] {
      const bj::value value(object());
      kelp_proxy::capture::write_value(data_dir, host, method, status, path, value);
      waiting_.fetch_sub(1);
    });
  }
  ~CaptureQueue() { thread_.join(); }  // what was handed over is written

 private:
  std::atomic<std::size_t> waiting_{0};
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
  const std::string reply = capture.reply.str();
  o["upstream_response"] = body_json(reply);
  if (std::string restored = capture.restored_reply.str(); restored != reply) o["response"] = body_json(restored);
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

CaptureWriter default_capture_writer() {
  auto queue = std::make_shared<CaptureQueue>();
  return [queue](const std::filesystem::path& data_dir, std::string_view host, std::string_view method,
                 std::uint16_t status, std::string_view path, CaptureObject object) {
    queue->write(data_dir, host, method, status, path, std::move(object));
  };
}

}  // namespace kelp_proxy::web
