#include "proxy/bridge/web_router.h"

#include <spdlog/spdlog.h>

#include <boost/json/array.hpp>
#include <chrono>

#include "docs/registry.h"
#include "proxy/bridge/json_body.h"
#include "proxy/bridge/version.h"
#include "proxy/bridge/web_capture.h"
#include "proxy/bridge/web_chat.h"
#include "proxy/bridge/web_document.h"
#include "proxy/core/core.h"
#include "proxy/core/docs_service.h"
#include "text/json.h"

namespace kelp_proxy::web {

namespace {

namespace conf = kelp_text::conf;

constexpr std::string_view kBearer = "Bearer ";
constexpr std::size_t kMaxExtensionVersion = 32;

HttpResponse method_not_allowed(std::string_view allow) {
  HttpResponse r = HttpResponse::whole(405, "", "");
  r.set_header("allow", std::string(allow));
  return r;
}

// The POST status body: the extension's version, other members ignored.
struct StatusAsk {
  std::optional<std::string> extension;
};

const conf::Field<StatusAsk> kStatusAskFields[] = {
    {"extension",
     [](const conf::Value& v, StatusAsk& a) { return conf::read_into(conf::read_optional_text(v), a.extension); }},
};

conf::Status read_status_ask(const conf::Value& v, StatusAsk& out) {
  conf::RecordOptions options;
  options.ignore_unknown = true;
  return conf::read_record<StatusAsk>(v, "struct StatusAsk", kStatusAskFields, out, options);
}

// A version of digits and dots, 1 to 32 bytes ("1.4.2", not "1.4.2-beta").
bool plain_version(std::string_view v) {
  if (v.empty() || v.size() > kMaxExtensionVersion) return false;
  for (const char c : v)
    if ((c < '0' || c > '9') && c != '.') return false;
  return true;
}

// GET and POST "status". Its state and request are the coroutine's own copies, so it does not
// depend on the handler that started it.
boost::asio::awaitable<HttpResponse> status(WebState state, HttpRequest request) {
  if (auto refused = check(state, request)) co_return std::move(*refused);
  if (request.method == "POST") {
    auto body = co_await json_body::value(request, kBodyLimit);
    if (!body) co_return std::move(body.error());
    auto ask = json_body::record<StatusAsk>(*body, read_status_ask);
    if (!ask) co_return std::move(ask.error());
    if (ask->extension && plain_version(*ask->extension)) state.core->stats.extension_version(*ask->extension);
  } else if (request.method != "GET") {
    co_return method_not_allowed("GET,POST");
  }
  state.core->seen(Channel::extension);
  co_return json_answer(kelp_text::json::write(status_view(*state.core)));
}

}  // namespace

std::vector<Route> router(std::shared_ptr<Core> core, CaptureWriter capture) {
  auto token = std::make_shared<admin::TokenHolder>(core->paths.data_dir);
  if (token->first_error())
    spdlog::warn("no admin token, so the browser extension can't connect (error: {})", *token->first_error());
  if (!capture) capture = default_capture_writer();
  WebState state{std::move(core), std::make_shared<SessionMap>(), std::make_shared<kelp_web::documents::Drafts>(),
                 std::move(token), std::move(capture)};
  using Serve = boost::asio::awaitable<HttpResponse> (*)(WebState, HttpRequest);
  const std::pair<std::string_view, Serve> table[] = {
      {"status", status},          {"request", request},     {"response", response},
      {"observe", observe},        {"page-data", page_data}, {"document", documents::document},
  };
  std::vector<Route> routes;
  for (const auto& [name, serve] : table)
    routes.push_back({std::string(kPrefix) + std::string(name),
                      [state, serve = serve](HttpRequest r) { return serve(state, std::move(r)); }});
  return routes;
}

std::optional<HttpResponse> check(WebState& state, const HttpRequest& request) {
  if (request.header("origin")) return deny(403, "Browser requests are not accepted by Kelp.");
  if (!state.token || !state.token->has_token()) return deny(503, "Kelp has no admin token.");
  std::string_view presented;
  if (auto auth = request.header("authorization"); auth && visible_ascii(*auth) && auth->starts_with(kBearer))
    presented = auth->substr(kBearer.size());
  if (!state.token->accepts(presented)) return deny(401, "missing or wrong admin token");
  return std::nullopt;
}

boost::asio::awaitable<kelp::expected<boost::json::value, HttpResponse>> posted(WebState& state,
                                                                                 HttpRequest& request) {
  if (auto refused = check(state, request)) co_return kelp::make_unexpected(std::move(*refused));
  if (request.method != "POST") co_return kelp::make_unexpected(method_not_allowed("POST"));
  co_return co_await json_body::value(request, kBodyLimit);
}

HttpResponse json_answer(std::string json) { return HttpResponse::whole(200, "application/json", std::move(json)); }

HttpResponse deny(int status, std::string_view message) {
  boost::json::object o;
  o["error"] = message;
  return HttpResponse::whole(status, "application/json", kelp_text::json::write(o));
}

boost::json::object status_view(const Core& core) {
  const auto config = core.config();
  const kelp_config::Settings& s = config->settings;
  boost::json::object o;
  o["version"] = kVersion;
  o["running"] = core.is_running();
  o["mode"] = kelp_config::to_string(s.behavior.mode);
  o["fail_closed"] = s.behavior.fail_closed;
  boost::json::object sites;
  sites[kClaudeSite] = s.web.claude_ai;
  sites[kChatgptSite] = s.web.chatgpt_com;
  o["sites"] = std::move(sites);
  o["capture"] = s.interception.capture;
  o["documents"] = documents::view(core);
  return o;
}

namespace documents {

boost::json::object view(const Core& core) {
  const auto config = core.config();
  const kelp_config::Documents& d = config->settings.documents;
  boost::json::array formats;
  if (core.docs) {
    for (const auto& type : core.docs->registry()->types()) {
      const kelp_docs::Format& f = type->format();
      boost::json::object v;
      v["id"] = f.name;
      v["name"] = f.label;
      boost::json::array extensions, mime_types;
      for (const std::string_view e : f.extensions) extensions.emplace_back(e);
      for (const std::string_view m : f.mime_types) mime_types.emplace_back(m);
      v["extensions"] = std::move(extensions);
      v["mime_types"] = std::move(mime_types);
      v["guard"] = f.guard;
      v["enabled"] = d.type_enabled(f.name, type->default_enabled());
      v["group"] = kelp_docs::handler::group_name(type->group());
      formats.push_back(std::move(v));
    }
  }
  boost::json::object o;
  o["enabled"] = d.enabled;
  // Never more than a request can carry: a larger file would meet the transport's 413 instead
  // of the document answer that names the limit.
  o["max_mb"] = std::min(d.max_mb, kMaxDocumentMb);
  o["formats"] = std::move(formats);
  return o;
}

}  // namespace documents

}  // namespace kelp_proxy::web
