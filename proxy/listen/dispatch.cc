#include "proxy/listen/dispatch.h"

#include <spdlog/spdlog.h>

#include "adapters/claude_completion.h"
#include "adapters/claude_json.h"
#include "adapters/claude_web.h"
#include "adapters/claude_web_session.h"
#include "proxy/core/core.h"
#include "proxy/listen/api_route.h"
#include "proxy/listen/completion_route.h"
#include "proxy/listen/forward.h"
#include "proxy/listen/site_routes.h"
#include "proxy/listen/upload_route.h"

namespace kelp_proxy::listen {

namespace {

namespace net = boost::asio;
using kelp_config::Mode;
using kelp_web::routes::RouteKind;

enum class Restore : std::uint8_t { chat, record, sidebar };

struct SiteRoute {
  std::string_view name;
  Restore restore;
  std::optional<RecordRoute> record;  // the JSON routes
  bool rewrites = false;              // the route has a request rewrite (redact and audit modes)
};

std::uint64_t restored_count(const kelp_engine::Report& report) { return report.restored; }

net::awaitable<HttpResponse> site_route(std::shared_ptr<Core> core, std::string host, HttpRequest request,
                                        SiteRoute route, std::string path) {
  RouteNotes notes;
  notes.route = std::string(route.name);
  if (auto refused = refuse_gated(*core, notes.route)) co_return std::move(*refused);
  notes.mode = core->config()->settings.behavior.mode;
  const bool lists = route.restore == Restore::sidebar;
  const bool rewrites = route.rewrites && notes.mode != Mode::off;

  Rewrite rewrite;
  if (rewrites) {
    if (route.record)
      rewrite = [&](std::string_view body) { return record_rewrite(*core, notes, *route.record, path, body); };
    else
      rewrite = [&](std::string_view body) { return chat_rewrite(*core, notes, body); };
  }
  auto prepared = co_await prepare(core, request, rewrites, rewrite);
  if (!prepared) {
    if (!lists) note_signal(*core, notes.route, notes.mode, notes.outcome, notes.redacted, 0, std::nullopt, notes.code);
    co_return std::move(prepared.error());
  }
  if (route.record && !notes.scope) notes.scope = record_scope(*core, *route.record, path, prepared->body);

  auto upstream = co_await exchange(core, host, *prepared);
  if (!upstream) {
    // The site could not be reached or cut its answer off: recorded as the failed exchange it is.
    if (auto code = exchange_failure(upstream.error()))
      note_signal(*core, notes.route, notes.mode, Outcome::error, notes.redacted, 0, std::nullopt, *code);
    co_return std::move(upstream.error());
  }

  std::string final_body;
  std::uint64_t restored = 0;
  if (notes.mode != Mode::redact) {
    final_body = upstream->body;
  } else if (route.restore == Restore::record) {
    auto out = kelp_adapters::claude_json::restore_json(*core->engine, *notes.scope, upstream->body);
    final_body = std::move(out.body);
    restored = restored_count(out.report);
  } else if (route.restore == Restore::sidebar) {
    auto vault = core->vault;
    auto out = kelp_adapters::claude_json::restore_sidebar(
        *core->engine, [&](std::string_view id) { return vault->conversation_scope(id); }, upstream->body);
    final_body = std::move(out.body);
    restored = out.restored;
  } else {
    auto id = kelp_adapters::claude_web::conversation_id(prepared->body);
    if (!id) id = kelp_adapters::claude_web::conversation_id(notes.received);
    if (id) {
      kelp_adapters::claude_web::ChatSession session(core->engine, core->vault->conversation_scope(*id),
                                                     static_cast<std::size_t>(max_body(*core)));
      auto out = session.restore_response(upstream->body);
      final_body = std::move(out.body);
      restored = restored_count(out.report);
    } else {
      final_body = upstream->body;
    }
  }

  const Outcome outcome = upstream->status == 429 ? Outcome::rate_limited : notes.outcome;
  if (lists)
    note_signal(*core, notes.route, notes.mode, outcome, {}, restored, upstream->status, std::nullopt);
  else
    note_signal(*core, notes.route, notes.mode, outcome, notes.redacted, restored, upstream->status, notes.code);
  const std::string_view app_body = lists ? std::string_view(prepared->body) : std::string_view(notes.received);
  co_return finish_captured(*core, host, *prepared, *upstream, app_body, std::move(final_body));
}

}  // namespace

RouteKind route_kind(std::string_view host, std::string_view method, std::string_view path,
                     std::span<const std::string> hosts) {
  return kelp_web::routes::route_kind(host, method, path, hosts);
}

net::awaitable<HttpResponse> dispatch(std::shared_ptr<Core> core, std::string host, HttpRequest request) {
  std::string path(request.path());
  if (path.empty()) path = "/";
  const RouteKind kind = [&] {
    const auto config = core->config();
    return route_kind(host, request.method, path, config->settings.interception.hosts);
  }();
  core->seen(Channel::desktop);
  // Nothing goes on that would not reach the very host the app opened its tunnel to.
  if (!upstream_url(host, request.target)) co_return plain(400, kNotOnHost);

  switch (kind.kind) {
    case RouteKind::Other: {
      if (is_upload(*core, host, request.method, request.target)) co_return co_await upload_route(core, host, std::move(request));
      if (auto client = upstream_client(*core); !client) {
        spdlog::warn("upstream client error=\"{}\"", client.error());
        co_return plain(502, kSiteUnreachable);
      }
      co_return co_await forward_stream(core, std::move(host), std::move(request));
    }
    case RouteKind::AnthropicMessages:
      co_return co_await api_route(std::move(request), std::move(host), core, handler::Provider::anthropic, std::nullopt,
                                   false, Channel::desktop);
    case RouteKind::OpenaiResponses: {
      std::string upstream = "https://" + host;
      co_return co_await api_route(std::move(request), std::move(host), core, handler::Provider::openai,
                                   std::move(upstream), true, Channel::desktop);
    }
    case RouteKind::ClaudeChat:
      co_return co_await site_route(core, std::move(host), std::move(request),
                                    {"claude_chat", Restore::chat, std::nullopt, true}, std::move(path));
    case RouteKind::ClaudeTitle:
      co_return co_await site_route(core, std::move(host), std::move(request),
                                    {"claude_title", Restore::record, RecordRoute::title, true}, std::move(path));
    case RouteKind::ClaudeSidebar:
      co_return co_await site_route(core, std::move(host), std::move(request),
                                    {"claude_sidebar", Restore::sidebar, std::nullopt, false}, std::move(path));
    case RouteKind::ClaudeConversation:
      // The completion call streams its reply: restored as it comes, not once it is all in.
      if (auto id = kelp_adapters::claude_completion::completion_conversation_id(request.method, path))
        co_return co_await completion_route(core, std::move(host), std::move(request), std::string(*id));
      co_return co_await site_route(core, std::move(host), std::move(request),
                                    {"claude_conversation", Restore::record, RecordRoute::conversation, kind.writes},
                                    std::move(path));
    case RouteKind::ClaudeSession:
      if (kelp_web::routes::session_id(path) || kind.writes)
        co_return co_await site_route(core, std::move(host), std::move(request),
                                      {"claude_session", Restore::record, RecordRoute::session, kind.writes},
                                      std::move(path));
      co_return co_await site_route(core, std::move(host), std::move(request),
                                    {"claude_session", Restore::sidebar, std::nullopt, false}, std::move(path));
  }
  co_return plain(502, kSiteUnreachable);
}

}  // namespace kelp_proxy::listen
