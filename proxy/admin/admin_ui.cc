#include "proxy/admin/admin_ui.h"

#include <map>
#include <memory>

#include "proxy/admin/admin_guard.h"

namespace kelp_proxy::admin {

namespace {

using ui_assets::Asset;

// Whether Accept-Encoding names "br" with a weight above zero.
bool accepts_brotli(std::optional<std::string_view> header) {
  if (!header) return false;
  std::string_view rest = *header;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::size_t semi = item.find(';');
    std::string_view name = item.substr(0, semi);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (name != "br") continue;
    if (semi == std::string_view::npos) return true;
    std::string_view params = item.substr(semi + 1);
    const std::size_t q = params.find("q=");
    if (q == std::string_view::npos) return true;
    const std::string_view weight = params.substr(q + 2);
    // "q=0", "q=0.0", "q=0.000" refuse; anything else accepts.
    return !(weight.starts_with("0") && weight.substr(1).find_first_not_of(".0 \t") == std::string_view::npos);
  }
  return false;
}

struct Pages {
  std::map<std::string, const Asset*, std::less<>> by_path;
  std::string csp;
};

HttpResponse serve(const Pages& pages, const Asset& a, const HttpRequest& request) {
  HttpResponse r;
  r.status = 200;
  r.set_header("content-type", std::string(a.type));
  r.set_header("content-security-policy", pages.csp);
  r.set_header("referrer-policy", "no-referrer");
  r.set_header("x-content-type-options", "nosniff");
  r.set_header("cache-control", a.immutable ? "public, max-age=31536000, immutable" : "no-cache");
  r.set_header("etag", "\"" + std::string(a.sha256) + "\"");
  r.set_header("vary", "accept-encoding");
  if (auto match = request.header("if-none-match"); match && *match == r.header("etag")) {
    r.status = 304;
    r.body = std::string();
    return r;
  }
  if (accepts_brotli(request.header("accept-encoding"))) {
    r.set_header("content-encoding", "br");
    r.body = std::string(a.brotli);
    return r;
  }
  auto plain = ui_assets::decoded(a);
  if (!plain) return deny(500, "the settings pages of this build are damaged");
  r.body = std::move(*plain);
  return r;
}

HttpResponse answer(const Pages& pages, const HttpRequest& request) {
  const std::string_view path = request.path();
  const bool read = request.method == "GET" || request.method == "HEAD";
  const bool api = path == "/api" || path.starts_with("/api/");
  if (!read || api || pages.by_path.empty()) return ui_fallback();
  if (auto found = pages.by_path.find(path.substr(1)); found != pages.by_path.end() && path != "/")
    return serve(pages, *found->second, request);
  // The front-end routes its own addresses: every other page address loads the app.
  if (auto index = pages.by_path.find("index.html"); index != pages.by_path.end())
    return serve(pages, *index->second, request);
  return ui_fallback();
}

}  // namespace

Handler ui_pages(std::span<const Asset> assets, std::string csp) {
  auto pages = std::make_shared<Pages>();
  pages->csp = std::move(csp);
  for (const Asset& a : assets) pages->by_path.emplace(std::string(a.path), &a);
  return [pages = std::shared_ptr<const Pages>(std::move(pages))](HttpRequest request) -> boost::asio::awaitable<HttpResponse> {
    co_return answer(*pages, request);
  };
}

Handler built_ui_pages() { return ui_pages(ui_assets::all(), std::string(ui_assets::csp())); }

}  // namespace kelp_proxy::admin
