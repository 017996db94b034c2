#include "app/tray.h"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/latest_wait.h"
#include "proxy/admin/admin_service.h"
#include "text/json.h"

namespace kelp_app::tray {

namespace net = boost::asio;
namespace bj = boost::json;
using kelp_proxy::admin::StatusView;

std::optional<Unprotected> unprotected_app(const StatusView& status) {
  const auto& list = status.status.desktop_unprotected;
  if (list.empty()) return std::nullopt;
  return Unprotected{list.front(), list.front() == "chatgpt" ? "ChatGPT" : "Claude"};
}

namespace {

struct Row {
  std::string text;
  TrayIcon icon;
};

// The first row whose condition holds: errors, then the pause, then the modes.
Row status_row(const std::string* startup_error, const StatusView* status) {
  if (startup_error || !status) {
    const std::string& text = startup_error ? *startup_error : std::string();
    return {"Error: " + text.substr(0, text.find(':')), TrayIcon::error};
  }
  const kelp_proxy::StatusSnapshot& s = status->status;
  if (s.listen_error) return {"Error: the proxy port is in use", TrayIcon::error};
  if (s.ner_error) return {"Error: name detection needs its model", TrayIcon::error};
  if (s.config_error) return {"Error: check the configuration", TrayIcon::error};
  if (!s.running) return {"Paused", TrayIcon::off};
  if (s.mode == "audit") return {"Audit only · " + std::to_string(s.redacted_today) + " found today", TrayIcon::watching};
  if (s.mode == "off") return {"Off: not redacting", TrayIcon::off};
  if (auto app = unprotected_app(*status)) return {app->display + " is open without Kelp", TrayIcon::watching};
  return {"Redacting · " + std::to_string(s.redacted_today) + " values today", TrayIcon::protecting};
}

}  // namespace

TrayView view(const std::string* startup_error, const StatusView* status, bool mode_locked) {
  Row row = status_row(startup_error, status);
  TrayView v;
  v.tooltip = "Kelp: " + row.text;
  v.icon = row.icon;
  const bool reopen = status && !startup_error && !status->status.desktop_unprotected.empty();
  v.status_item = reopen ? row.text + " · Reopen through Kelp" : row.text;
  v.status_text = std::move(row.text);
  v.status_enabled = reopen;
  if (status && !startup_error) {
    v.redact_checked = status->status.mode == "redact";
    v.audit_checked = status->status.mode == "audit";
    v.off_checked = status->status.mode == "off";
    v.modes_enabled = !mode_locked;
  }
  return v;
}

TrayView view(const AppState& state) {
  if (const Service* s = state.service()) {
    const StatusView status = (*s)->status();
    return view(nullptr, &status, (*s)->core->config()->is_locked("behavior.mode"));
  }
  return view(state.startup_error(), nullptr, true);
}

void refresh(App& app) {
  if (auto state = app.state()) app.shell.show_tray(view(*state));
}

void reopen_unprotected(App& app, std::string name, Service service) {
  net::post(app.blocking, [name = std::move(name), service = std::move(service)] {
    auto done = name == "chatgpt" ? service->interception_open_chatgpt() : service->interception_open();
    if (!done) spdlog::warn("could not reopen the desktop app from the tray (error: {})", done.error().message());
  });
}

void on_menu(App& app, std::string_view id) {
  if (id == "open") return app.shell.show_main();
  if (id == "quit") return app.shell.quit(0);
  auto state = app.state();
  if (!state) return;
  const Service* service = state->service();
  if (id == "status") {
    if (!service) return;
    if (auto found = unprotected_app((*service)->status())) reopen_unprotected(app, found->name, *service);
    return;
  }
  if (id == "mode-redact" || id == "mode-audit" || id == "mode-off") {
    if (service) {
      const std::string mode(id.substr(5));
      auto patched = (*service)->patch_config(bj::object{{"behavior", bj::object{{"mode", mode}}}});
      if (!patched) spdlog::warn("mode change from the tray refused (error: {})", patched.error().message());
      app.shell.emit("config-changed", "null");
    }
    refresh(app);
    return;
  }
  if (id == "copy-anthropic" || id == "copy-openai") {
    if (!service) return;
    const bj::object view = kelp_proxy::admin::to_json((*service)->status());
    const bj::value* endpoints = view.if_contains("endpoints");
    const bj::value* url = endpoints && endpoints->is_object()
                               ? endpoints->get_object().if_contains(id == "copy-anthropic" ? "anthropic" : "openai")
                               : nullptr;
    if (url && url->is_string()) app.shell.copy_text(std::string(url->get_string()));
  }
}

net::awaitable<void> forward_status(App& app, std::weak_ptr<kelp_proxy::admin::AdminService> weak,
                                   ForwardTiming timing) {
  std::optional<kelp_proxy::Stats::Subscriber> subscriber;
  const auto ex = co_await net::this_coro::executor;
  for (;;) {
    {
      Service service = weak.lock();
      if (!service || app.stopping()) co_return;
      if (!subscriber) subscriber.emplace(service->core->stats.subscribe());
      (void)subscriber->take();  // what the view below shows counts as seen
      app.shell.emit("status", kelp_text::json::write(kelp_proxy::admin::to_json(service->status())));
      refresh(app);
    }
    if (!co_await kelp::wait_changed<kelp_proxy::StatusSnapshot>(*subscriber) || app.stopping()) co_return;
    net::steady_timer pause(ex, timing.pause);
    co_await pause.async_wait(net::use_awaitable);
  }
}

void stop_forwarding(App& app) {
  app.stop();
  auto state = app.state();
  if (const Service* s = state ? state->service() : nullptr) (*s)->core->stats.update([](kelp_proxy::StatusSnapshot&) {});
}

}  // namespace kelp_app::tray
