#include "app/start.h"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>

#include "app/register_host.h"
#include "app/tray.h"
#include "app/window.h"
#include "config/config.h"
#include "proxy/admin/admin_service.h"
#include "proxy/bridge/web_router.h"
#include "proxy/core/config_watch.h"
#include "proxy/core/core.h"
#include "proxy/core/docs_service.h"
#include "proxy/gateway/serve.h"
#include "proxy/listen/listener.h"

namespace kelp_app {

namespace net = boost::asio;

std::variant<Service, std::string> start_core(App& app, const kelp_config::Paths& paths) {
  auto config = kelp_config::load(paths);
  if (!config) return "The configuration could not be loaded: " + config.error().message();
  kelp_proxy::CoreOptions core_options;
  core_options.docs = kelp_proxy::docs::DocsService::open(paths.data_dir, app.blocking);
  auto core = kelp_proxy::Core::start(paths, std::move(*config), std::move(core_options));
  if (!core) return "The proxy could not start: " + core.error().message();

  kelp_proxy::admin::AdminOptions options;
  options.tasks = app.tasks;
  options.blocking = app.blocking;
  auto service = std::make_shared<kelp_proxy::admin::AdminService>(*core, std::move(options));

  kelp_proxy::ServeOptions serve;
  serve.blocking = app.blocking;
  serve.routes = kelp_proxy::web::router(*core);
  serve.companion = [server = serve.server](std::shared_ptr<kelp_proxy::Core> core) {
    kelp_proxy::listen::ListenOptions listen;
    listen.server = server;
    return kelp_proxy::listen::supervise(std::move(core), std::move(listen));
  };
  net::co_spawn(app.tasks, kelp_proxy::serve(*core, std::move(serve)),
                [](std::exception_ptr e, kelp::expected<void, std::string> served) {
                  if (e) spdlog::error("proxy stopped (error: unexpected failure)");
                  else if (!served) spdlog::error("proxy stopped (error: {})", served.error());
                });
  net::co_spawn(app.tasks, tray::forward_status(app, service), net::detached);
  return service;
}

std::optional<kelp_config::watch::Watcher> watch_config(App& app, const Service& service, const kelp_config::Paths& paths) {
  return kelp_proxy::watch_config(paths, service->core,
                                  [&app](const kelp_config::AppSettings& s) { apply_app_settings(app, s); });
}

bool set_up(App& app, std::span<const std::string_view> args) {
  const kelp_config::Paths paths = kelp_config::Paths::from_env();
  register_native_host();
  auto core = start_core(app, paths);
  auto state = std::make_shared<AppState>(std::move(core));
  if (const Service* s = state->service()) state->keep_watcher(watch_config(app, *s, paths));
  else spdlog::error("{}", *state->startup_error());
  const kelp_config::AppSettings settings = state->app_settings();
  app.set_state(std::move(state));
  tray::refresh(app);
  apply_app_settings(app, settings);
  return show_at_start(args, settings);
}

}  // namespace kelp_app
