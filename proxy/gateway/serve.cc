#include "proxy/gateway/serve.h"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "proxy/core/background.h"
#include "proxy/core/core.h"
#include "proxy/gateway/router.h"

namespace kelp_proxy {

namespace net = boost::asio;

net::awaitable<kelp::expected<void, std::string>> serve(std::shared_ptr<Core> core, ServeOptions options) {
  const kelp_config::Settings settings = core->start_settings();
  const auto executor = co_await net::this_coro::executor;
  const std::string address = settings.proxy.listen.to_string();

  auto listener = Listener::bind(executor, settings.proxy.listen, settings.proxy.port);
  if (!listener) {
    std::string text = "Cannot listen on " + address + ":" + std::to_string(settings.proxy.port) + ": " + listener.error();
    core->stats.set_listen_error(text);
    co_return kelp::unexpected(std::move(text));
  }
  auto local = listener->local_address();
  if (!local) co_return kelp::unexpected(std::move(local.error()));
  auto port = listener->local_port();
  if (!port) co_return kelp::unexpected(std::move(port.error()));

  spdlog::info("proxy listening on http://{}", *local);
  if (!settings.proxy.listen.is_loopback())
    spdlog::warn("listening on {}: other machines can reach this proxy", address);

  spawn_maintenance(core, executor);
  spawn_desktop_check(core, executor, options.blocking ? options.blocking : executor);
  if (options.companion) net::co_spawn(executor, options.companion(core), net::detached);

  Handler router = proxy_router(core, *port, std::move(options.routes));
  if (options.listening) options.listening(*local, *port);
  co_return co_await listener->serve(std::move(router), options.server);
}

}  // namespace kelp_proxy
