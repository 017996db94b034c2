#include "proxy/bridge/web_document.h"

#include "proxy/bridge/json_body.h"
#include "proxy/core/core.h"
#include "proxy/core/web_documents.h"
#include "proxy/core/web_host.h"
#include "web/records.h"

namespace kelp_proxy::web::documents {

namespace {

namespace bj = boost::json;
namespace wd = kelp_web::documents;

// The DocRequest of a parsed body, its file moved out of the parsed value first: the file is
// most of a body of up to 64 MiB, and one copy of it at a time is enough.
kelp::expected<wd::DocRequest, HttpResponse> read_request(bj::value body) {
  std::optional<std::string> data;
  if (bj::object* o = body.if_object()) {
    if (bj::value* d = o->if_contains("data"); d && d->is_string()) {
      data.emplace(d->get_string());
      d->emplace_null();
    }
  }
  auto request = json_body::record(wd::read_doc_request(body));
  if (request && data) request->data = std::move(data);
  return request;
}

}  // namespace

boost::asio::awaitable<HttpResponse> document(WebState state, HttpRequest http) {
  auto body = co_await posted(state, http);
  if (!body) co_return std::move(body.error());
  auto request = read_request(std::move(*body));
  if (!request) co_return std::move(request.error());
  state.core->seen(Channel::extension);
  CoreHost host(state.core, Channel::extension);
  // A file larger than a request can carry is left out by the browser side and answered as too
  // large; the answer names the limit that it met.
  host.limit_document_mb(kMaxDocumentMb);
  wd::DocDecision decision = co_await decide(host, *state.drafts, std::move(*request));
  co_return json_answer(wd::encode(decision));
}

}  // namespace kelp_proxy::web::documents
