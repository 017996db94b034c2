#include "proxy/listen/upload_route.h"

#include <boost/json/object.hpp>
#include <vector>

#include "config/hosts.h"
#include "proxy/core/core.h"
#include "proxy/listen/api_route.h"
#include "proxy/listen/forward.h"
#include "proxy/listen/upload.h"
#include "text/json.h"
#include "web/routes.h"

namespace kelp_proxy::listen {

namespace bj = boost::json;

bool is_upload(const Core& core, std::string_view host, std::string_view method, std::string_view target) {
  const std::string normalized = kelp_web::routes::normalize_host(host);
  const auto config = core.config();
  if (!kelp_web::routes::listed(normalized, config->settings.interception.hosts) ||
      !kelp_web::routes::ca_permits(normalized) || normalized != kelp_config::kClaudeDomain || method != "POST")
    return false;
  std::vector<std::string_view> pieces;
  std::string_view path = target.substr(0, target.find('?'));
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    if (!piece.empty()) pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return pieces.size() == 3 && pieces[0] == "api" && pieces[1] != "organizations" && pieces[2] == "upload";
}

HttpResponse upload_refusal(std::string_view message) {
  bj::object error;
  error["type"] = "invalid_request_error";
  error["message"] = message;
  bj::object o;
  o["type"] = "error";
  o["error"] = std::move(error);
  return HttpResponse::whole(422, "application/json", kelp_text::json::write(o));
}

boost::asio::awaitable<HttpResponse> upload_route(std::shared_ptr<Core> core, std::string host, HttpRequest request) {
  if (auto refused = refuse_gated(*core, "claude_upload")) co_return std::move(*refused);
  if (core->config()->settings.behavior.mode == kelp_config::Mode::off)
    co_return co_await forward_stream(core, std::move(host), std::move(request));

  const auto type = request.header("content-type");
  const std::string content_type(type && visible_ascii(*type) ? *type : std::string_view());
  auto prepared = co_await prepare(core, request, false, {});
  if (!prepared) co_return std::move(prepared.error());
  const std::string received = prepared->body;

  upload::Verdict v = co_await upload::verdict(core, content_type, received);
  if (v.kind == upload::Verdict::Kind::refuse) co_return upload_refusal(v.text);
  if (v.kind == upload::Verdict::Kind::send_new) prepared->body = std::move(v.text);

  Prepared sent = *prepared;
  auto answer = co_await exchange(core, host, std::move(*prepared));
  if (!answer) co_return std::move(answer.error());
  std::string final_body = answer->body;
  co_return finish_captured(*core, host, sent, *answer, received, std::move(final_body));
}

}  // namespace kelp_proxy::listen
