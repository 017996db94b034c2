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
  if (!options.admin_token || !options.admin) {
    if (options.listening) options.listening(*local, *port);
    co_return co_await listener->serve(std::move(router), options.server);
  }

  const std::uint16_t admin_port = settings.admin.port;
  auto admin_bound = Listener::bind(executor, kelp_platform::IpAddress::v4(127, 0, 0, 1), admin_port);
  if (!admin_bound)
    co_return kelp::unexpected("cannot listen on 127.0.0.1:" + std::to_string(admin_port) + ": " + admin_bound.error());
  auto bound_port = admin_bound->local_port();
  if (!bound_port) co_return kelp::unexpected(std::move(bound_port.error()));
  spdlog::info("admin API listening on http://127.0.0.1:{}", *bound_port);
  Handler admin_handler = options.admin(*options.admin_token, *bound_port);

  // Either listener's end ends the other: closing one makes its serve return, and the first
  // failure is the one answered.
  auto gateway = std::make_shared<Listener>(std::move(*listener));
  auto admin = std::make_shared<Listener>(std::move(*admin_bound));
  auto admin_failure = std::make_shared<std::optional<std::string>>();
  auto admin_serve = [admin, gateway, admin_failure, admin_handler = std::move(admin_handler),
                      server = options.server]() -> net::awaitable<void> {
    auto served = co_await admin->serve(admin_handler, server);
    if (!served) *admin_failure = std::move(served.error());
    gateway->close();
  };
  net::co_spawn(executor, std::move(admin_serve), net::detached);
  if (options.admin_listening) options.admin_listening(*bound_port);
  if (options.listening) options.listening(*local, *port);
  auto served = co_await gateway->serve(std::move(router), options.server);
  admin->close();
  if (!served) co_return served;
  if (*admin_failure) co_return kelp::unexpected(std::move(**admin_failure));
  co_return served;
}

}  // namespace kelp_proxy
