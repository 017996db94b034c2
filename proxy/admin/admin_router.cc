#include "proxy/admin/admin_router.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <exception>
#include <span>
#include <string_view>
#include <vector>

#include "config/schemas.h"
#include "proxy/admin/admin_guard.h"
#include "proxy/admin/admin_records.h"
#include "proxy/admin/admin_stream.h"
#include "proxy/admin/admin_ui.h"
#include "proxy/bridge/json_body.h"
#include "text/json.h"
#include "text/unicode.h"

namespace kelp_proxy::admin {

namespace {

namespace net = boost::asio;
namespace bj = boost::json;

using Service = std::shared_ptr<AdminService>;
// One route's work: the request stays in the dispatching task's frame while it runs; `param` is
// the decoded path parameter of a parameterised path ("" elsewhere).
using Op = net::awaitable<HttpResponse> (*)(Service, HttpRequest&, std::string param);

HttpResponse json(const bj::value& v) { return HttpResponse::whole(200, "application/json", kelp_text::json::write(v)); }

template <class T>
HttpResponse json_or_error(const Answer<T>& a) {
  if (!a) return answer(a.error());
  return json(to_json(*a));
}

// The body as it came, up to `limit` bytes.
net::awaitable<kelp::expected<std::string, HttpResponse>> read_text(HttpRequest& request, std::size_t limit) {
  if (!request.body) co_return std::string();
  auto got = co_await request.body->collect(limit);
  if (got) co_return std::move(*got);
  if (got.error() == BodyError::too_large)
    co_return kelp::make_unexpected(json_body::rejection(413, "Failed to buffer the request body: length limit exceeded"));
  co_return kelp::make_unexpected(json_body::rejection(
      400, "Failed to buffer the request body: the connection ended or stalled before the whole body arrived"));
}

// A JSON body read as the record R: the content type first, then the size, then the JSON.
template <class R>
net::awaitable<kelp::expected<R, HttpResponse>> body_record(HttpRequest& request, std::size_t limit = kApiBodyLimit) {
  if (!json_body::is_json_type(request.header("content-type")))
    co_return kelp::make_unexpected(json_body::rejection(415, "Expected request with `Content-Type: application/json`"));
  auto text = co_await read_text(request, limit);
  if (!text) co_return kelp::make_unexpected(std::move(text.error()));
  co_return from_body<R>(*text);
}

// ---- the routes, in the order they are registered ----

net::awaitable<HttpResponse> get_status(Service s, HttpRequest&, std::string) { co_return json(to_json(s->status())); }

net::awaitable<HttpResponse> get_stream(Service s, HttpRequest&, std::string) { co_return status_stream(std::move(s)); }

net::awaitable<HttpResponse> get_config(Service s, HttpRequest&, std::string) { co_return json(to_json(s->get_config())); }

net::awaitable<HttpResponse> patch_config(Service s, HttpRequest& r, std::string) {
  auto patch = co_await json_body::value(r, kApiBodyLimit);
  if (!patch) co_return std::move(patch.error());
  co_return json_or_error(s->patch_config(*patch));
}

net::awaitable<HttpResponse> get_rules(Service s, HttpRequest&, std::string) { co_return json(to_json(s->get_rules())); }

net::awaitable<HttpResponse> put_rules(Service s, HttpRequest& r, std::string) {
  auto body = co_await body_record<RulesBody>(r);
  if (!body) co_return std::move(body.error());
  co_return json_or_error(s->put_rules(std::move(body->rules)));
}

net::awaitable<HttpResponse> import_rules(Service s, HttpRequest& r, std::string) {
  auto query = import_query(r.query().value_or(""));
  if (!query) co_return query_rejection(query.error());
  auto text = co_await read_text(r, kApiBodyLimit);
  if (!text) co_return std::move(text.error());
  if (!kelp_text::unicode::valid_utf8(*text))
    co_return json_body::rejection(400, "Request body didn't contain valid UTF-8: invalid utf-8 sequence");
  co_return json_or_error(s->import_rules(*text, query->replace));
}

net::awaitable<HttpResponse> import_dictionary(Service s, HttpRequest& r, std::string) {
  auto body = co_await body_record<DictionaryImport>(r);
  if (!body) co_return std::move(body.error());
  co_return json_or_error(s->import_dictionary(*body));
}

net::awaitable<HttpResponse> export_rules(Service s, HttpRequest&, std::string) {
  co_return HttpResponse::whole(200, "text/plain; charset=utf-8", s->export_rules());
}

net::awaitable<HttpResponse> test_rules(Service s, HttpRequest& r, std::string) {
  auto body = co_await body_record<TestRequest>(r);
  if (!body) co_return std::move(body.error());
  co_return json_or_error(s->test_rules(*body));
}

net::awaitable<HttpResponse> activity(Service s, HttpRequest& r, std::string) {
  auto filter = activity_query(r.query().value_or(""));
  if (!filter) co_return query_rejection(filter.error());
  auto rows = s->activity(*filter);
  if (!rows) co_return answer(rows.error());
  bj::array out;
  out.reserve(rows->size());
  for (const ActivityRecord& row : *rows) out.push_back(to_json(row));
  co_return json(out);
}

net::awaitable<HttpResponse> activity_csv(Service s, HttpRequest& r, std::string) {
  auto filter = activity_query(r.query().value_or(""));
  if (!filter) co_return query_rejection(filter.error());
  auto csv = s->activity_csv(*filter);
  if (!csv) co_return answer(csv.error());
  co_return HttpResponse::whole(200, "text/csv; charset=utf-8", std::move(*csv));
}

net::awaitable<HttpResponse> recent(Service s, HttpRequest&, std::string) { co_return json(to_json(s->recent_matches())); }

net::awaitable<HttpResponse> vault(Service s, HttpRequest&, std::string) { co_return json(to_json(s->status().vault)); }

net::awaitable<HttpResponse> vault_clear(Service s, HttpRequest&, std::string) {
  auto cleared = s->vault_clear();
  if (!cleared) co_return answer(cleared.error());
  co_return HttpResponse::whole(204, "", "");
}

net::awaitable<HttpResponse> running(Service s, HttpRequest& r, std::string) {
  auto body = co_await json_body::value(r, kApiBodyLimit);
  if (!body) co_return std::move(body.error());
  const bj::object* o = body->if_object();
  const bj::value* flag = o ? o->if_contains("running") : nullptr;
  if (!flag || !flag->is_bool()) co_return answer(AdminError::bad_request(R"(expected {"running": true|false})"));
  co_return json(to_json(s->set_running(flag->get_bool())));
}

net::awaitable<HttpResponse> verify(Service s, HttpRequest& r, std::string) {
  auto body = co_await body_record<VerifyRequest>(r);
  if (!body) co_return std::move(body.error());
  auto checked = co_await s->verify(std::move(*body));
  co_return json_or_error(checked);
}

net::awaitable<HttpResponse> diagnostics(Service s, HttpRequest&, std::string) { co_return json(s->diagnostics()); }

net::awaitable<HttpResponse> ner(Service s, HttpRequest&, std::string) { co_return json(to_json(s->ner_status())); }
net::awaitable<HttpResponse> ner_remove(Service s, HttpRequest&, std::string) { co_return json_or_error(s->ner_remove()); }
net::awaitable<HttpResponse> docs(Service s, HttpRequest&, std::string) { co_return json(to_json(s->docs_status())); }
net::awaitable<HttpResponse> docs_remove(Service s, HttpRequest&, std::string) { co_return json_or_error(s->docs_remove()); }
net::awaitable<HttpResponse> docs_download(Service s, HttpRequest&, std::string) { co_return json_or_error(s->docs_download()); }
net::awaitable<HttpResponse> ner_download(Service s, HttpRequest&, std::string) { co_return json_or_error(s->ner_download()); }

net::awaitable<HttpResponse> docs_read(Service s, HttpRequest& r, std::string) {
  auto body = co_await body_record<DocReadRequest>(r, kDocsReadBodyLimit);
  if (!body) co_return std::move(body.error());
  auto read = co_await s->docs_read(std::move(*body));
  if (!read) co_return answer(read.error());
  co_return json(converted_view(*read));
}

net::awaitable<HttpResponse> interception(Service s, HttpRequest&, std::string) {
  co_return json(to_json(s->interception_status()));
}

template <Answer<CertStatus> (AdminService::*action)()>
net::awaitable<HttpResponse> blocking(Service s, HttpRequest&, std::string) {
  auto done = co_await block_admin(std::move(s), [](AdminService& service) { return (service.*action)(); });
  co_return json_or_error(done);
}

net::awaitable<HttpResponse> schema(Service, HttpRequest&, std::string name) {
  if (!kelp_text::unicode::valid_utf8(name))
    co_return json_body::rejection(400, "Invalid URL: Invalid UTF-8 in `name`");
  auto all = kelp_config::schemas();
  auto found = all.find(name);
  if (found == all.end()) co_return HttpResponse::whole(404, "", "");
  co_return json(found->second);
}

struct MethodRoute {
  std::string_view method;
  Op op;
};

struct PathRoutes {
  std::string_view path;  // a trailing "{}" stands for one non-empty segment
  std::vector<MethodRoute> methods;
  std::string allow;
};

std::vector<PathRoutes> table() {
  std::vector<PathRoutes> t = {
      {"/api/status", {{"GET", get_status}}, {}},
      {"/api/status/stream", {{"GET", get_stream}}, {}},
      {"/api/config", {{"GET", get_config}, {"PATCH", patch_config}}, {}},
      {"/api/rules", {{"GET", get_rules}, {"PUT", put_rules}}, {}},
      {"/api/rules/import", {{"POST", import_rules}}, {}},
      {"/api/rules/dictionary/import", {{"POST", import_dictionary}}, {}},
      {"/api/rules/export", {{"GET", export_rules}}, {}},
      {"/api/rules/test", {{"POST", test_rules}}, {}},
      {"/api/activity", {{"GET", activity}}, {}},
      {"/api/activity.csv", {{"GET", activity_csv}}, {}},
      {"/api/recent-matches", {{"GET", recent}}, {}},
      {"/api/vault", {{"GET", vault}}, {}},
      {"/api/vault/clear", {{"POST", vault_clear}}, {}},
      {"/api/running", {{"POST", running}}, {}},
      {"/api/verify", {{"POST", verify}}, {}},
      {"/api/diagnostics", {{"GET", diagnostics}}, {}},
      {"/api/ner", {{"GET", ner}, {"DELETE", ner_remove}}, {}},
      {"/api/docs", {{"GET", docs}, {"DELETE", docs_remove}}, {}},
      {"/api/docs/download", {{"POST", docs_download}}, {}},
      {"/api/docs/read", {{"POST", docs_read}}, {}},
      {"/api/ner/download", {{"POST", ner_download}}, {}},
      {"/api/interception", {{"GET", interception}}, {}},
      {"/api/interception/setup", {{"POST", blocking<&AdminService::interception_setup>}}, {}},
      {"/api/interception/open", {{"POST", blocking<&AdminService::interception_open>}}, {}},
      {"/api/interception/normal", {{"POST", blocking<&AdminService::interception_open_normal>}}, {}},
      {"/api/interception/chatgpt/open", {{"POST", blocking<&AdminService::interception_open_chatgpt>}}, {}},
      {"/api/interception/chatgpt/normal", {{"POST", blocking<&AdminService::interception_open_chatgpt_normal>}}, {}},
      {"/api/interception/uninstall", {{"POST", blocking<&AdminService::interception_uninstall>}}, {}},
      {"/api/schema/{}", {{"GET", schema}}, {}},
  };
  for (PathRoutes& p : t) {
    for (const MethodRoute& m : p.methods) {
      if (!p.allow.empty()) p.allow += ',';
      p.allow += m.method;
      if (m.method == "GET") p.allow += ",HEAD";
    }
  }
  return t;
}

// The routes of `path` and the value of its parameter, or none outside the table.
const PathRoutes* match(const std::vector<PathRoutes>& routes, std::string_view path, std::string_view& param) {
  for (const PathRoutes& p : routes) {
    if (p.path.ends_with("{}")) {
      const std::string_view prefix = p.path.substr(0, p.path.size() - 2);
      if (!path.starts_with(prefix)) continue;
      const std::string_view rest = path.substr(prefix.size());
      if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
      param = rest;
      return &p;
    }
    if (p.path == path) return &p;
  }
  return nullptr;
}

struct State {
  Service service;
  std::shared_ptr<const Guard> guard;
  std::vector<PathRoutes> routes;
  Handler pages;
};

net::awaitable<HttpResponse> dispatch(std::shared_ptr<const State> state, HttpRequest request) {
  std::string_view param;
  const PathRoutes* routes = match(state->routes, request.path(), param);
  if (!routes) co_return co_await state->pages(std::move(request));
  if (auto refused = state->guard->refuse(request)) co_return std::move(*refused);
  const std::string_view method = request.method == "HEAD" ? std::string_view("GET") : std::string_view(request.method);
  for (const MethodRoute& m : routes->methods) {
    if (m.method != method) continue;
    std::string decoded = percent_decode(param);
    co_return co_await m.op(state->service, request, std::move(decoded));
  }
  HttpResponse refused = HttpResponse::whole(405, "", "");
  refused.set_header("allow", routes->allow);
  co_return refused;
}

}  // namespace

net::awaitable<Answer<CertStatus>> block_admin(std::shared_ptr<AdminService> service, BlockingOp op) {
  const AdminOptions& options = service->options();
  net::any_io_executor where = options.blocking ? options.blocking : options.tasks;
  if (!where) where = co_await net::this_coro::executor;
  auto work = [service, op = std::move(op)]() -> net::awaitable<Answer<CertStatus>> { co_return op(*service); };
  std::string failure;
  try {
    auto started = net::co_spawn(where, std::move(work), net::use_awaitable);
    co_return co_await std::move(started);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  co_return kelp::make_unexpected(AdminError::internal("the interception task failed: " + failure));
}

Handler router(std::shared_ptr<AdminService> service, std::string token, std::uint16_t port, Handler pages) {
  auto guard = std::make_shared<const Guard>(std::move(token), port);
  if (!pages) pages = built_ui_pages();
  auto state = std::make_shared<const State>(State{std::move(service), guard, table(), check_host(guard, std::move(pages))});
  return [state](HttpRequest request) { return dispatch(state, std::move(request)); };
}

}  // namespace kelp_proxy::admin
