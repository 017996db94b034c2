#include "proxy/admin/admin_guard.h"

#include <boost/json.hpp>

#include "proxy/bridge/admin_token.h"
#include "text/json.h"

namespace kelp_proxy::admin {

namespace {

// A header's value as text; absent, or with bytes outside visible ASCII, it is empty.
std::string_view visible(std::optional<std::string_view> value) {
  if (!value || !visible_ascii(*value)) return {};
  return *value;
}

template <class List>
bool listed(const List& list, std::string_view value) {
  for (const std::string& s : list) {
    if (s == value) return true;
  }
  return false;
}

}  // namespace

Guard::Guard(std::string token, std::uint16_t port) : token_(std::make_shared<const std::string>(std::move(token))) {
  const std::string p = std::to_string(port);
  hosts_ = {"127.0.0.1:" + p, "localhost:" + p, "[::1]:" + p};
  for (std::size_t i = 0; i < hosts_.size(); ++i) origins_[i] = "http://" + hosts_[i];
}

std::optional<HttpResponse> Guard::refuse_host(const HttpRequest& request) const {
  if (!listed(hosts_, visible(request.header("host")))) return deny(403, "unexpected Host header");
  return std::nullopt;
}

std::optional<HttpResponse> Guard::refuse(const HttpRequest& request) const {
  if (auto r = refuse_host(request)) return r;
  if (auto origin = request.header("origin"); origin && !listed(origins_, *origin))
    return deny(403, "cross-origin requests are not allowed");
  constexpr std::string_view kScheme = "Bearer ";
  const std::string_view authorization = visible(request.header("authorization"));
  // Without the scheme there is no presented token, which matches no stored one (never empty).
  const std::string_view presented =
      authorization.starts_with(kScheme) ? authorization.substr(kScheme.size()) : std::string_view();
  if (!authorization.starts_with(kScheme) || !same_token(presented, *token_))
    return deny(401, "missing or wrong admin token");
  return std::nullopt;
}

Handler check(std::shared_ptr<const Guard> guard, Handler next) {
  return [guard = std::move(guard), next = std::move(next)](HttpRequest request) -> boost::asio::awaitable<HttpResponse> {
    if (auto refused = guard->refuse(request)) co_return std::move(*refused);
    co_return co_await next(std::move(request));
  };
}

Handler check_host(std::shared_ptr<const Guard> guard, Handler next) {
  return [guard = std::move(guard), next = std::move(next)](HttpRequest request) -> boost::asio::awaitable<HttpResponse> {
    if (auto refused = guard->refuse_host(request)) co_return std::move(*refused);
    co_return co_await next(std::move(request));
  };
}

HttpResponse ui_fallback() {
  return HttpResponse::whole(404, "text/plain; charset=utf-8",
                             "This build of Kelp serves no settings pages: a build with the settings front-end "
                             "included does, and the desktop app has them.\n");
}

HttpResponse deny(int status, std::string_view message) {
  boost::json::object o;
  o.emplace("error", message);
  return HttpResponse::whole(status, "application/json", kelp_text::json::write(o));
}

int status_of(const AdminError& error) {
  switch (error.kind()) {
    case AdminError::Kind::config: return error.locked() ? 409 : 400;
    case AdminError::Kind::bad_request: return 400;
    case AdminError::Kind::internal: return 500;
  }
  return 500;
}

HttpResponse answer(const AdminError& error) { return deny(status_of(error), error.message()); }

}  // namespace kelp_proxy::admin
