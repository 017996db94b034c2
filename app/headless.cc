#include "app/headless.h"

#include <spdlog/cfg/helpers.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <iostream>
#include <ostream>
#include <thread>

#include "config/config.h"
#include "proxy/admin/admin_router.h"
#include "proxy/admin/admin_service.h"
#include "proxy/bridge/admin_token.h"
#include "proxy/bridge/web_router.h"
#include "proxy/listen/listener.h"
#include "proxy/core/config_watch.h"
#include "proxy/core/console_log.h"
#include "proxy/core/core.h"
#include "proxy/core/docs_service.h"
#include "platform/cores.h"
#include "proxy/http/runtime.h"
#include "proxy/gateway/serve.h"
#include "vault/open.h"

namespace kelp_app {

namespace net = boost::asio;

namespace {
constexpr std::string_view kAdminBindFailure = "cannot listen on 127.0.0.1:";
}

BaseUrls base_urls(std::string_view address) {
  const std::string root = "http://" + std::string(address);
  return BaseUrls{root + "/anthropic", root + "/openai/v1"};
}

std::string settings_url(std::uint16_t port, std::string_view token) {
  return "http://127.0.0.1:" + std::to_string(port) + "/?token=" + std::string(token);
}

void setup_logging() {
  kelp_proxy::log_to_standard_error();
  spdlog::set_level(spdlog::level::info);
  if (const char* filter = std::getenv("KELP_LOG"); filter && *filter) spdlog::cfg::helpers::load_levels(filter);
}

struct Headless::Impl {
  std::ostream& out;
  std::unique_ptr<kelp_proxy::Runtime> runtime;
  std::shared_ptr<kelp_proxy::Core> core;
  std::optional<kelp_config::watch::Watcher> watcher;
  std::unique_ptr<net::signal_set> signals;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  int exit_code = 0;
  std::string address;
  std::optional<std::string> admin_token;
  std::uint16_t admin_port = 0;  // set before listening() runs

  explicit Impl(std::ostream& o) : out(o) {}

  void stop(int code) {
    std::lock_guard lock(mu);
    if (!stopping) exit_code = code;
    stopping = true;
    cv.notify_all();
  }

  void listening(const std::string& at) {
    const BaseUrls urls = base_urls(at);
    // The address is published only after the lines are out: whoever waits on it may read them at once.
    out << "Kelp is listening on http://" << at << "\n"
        << "  Anthropic clients: base URL " << urls.anthropic << "\n"
        << "  OpenAI clients:    base URL " << urls.openai << "\n";
    if (admin_token) out << "Settings: " << settings_url(admin_port, *admin_token) << "\n";
    out << std::flush;
    std::lock_guard lock(mu);
    address = at;
  }

  // The gateway and its tasks first, then the core: its last holders are the tasks' frames.
  void shut_down() {
    if (!runtime) return;
    spdlog::info("stopping");
    watcher.reset();
    runtime->stop();
    runtime->join();
    signals.reset();
    runtime.reset();
    if (core.use_count() > 1) spdlog::warn("the core is still held at stop holders={}", core.use_count() - 1);
    core.reset();
    spdlog::info("stopped");
  }
};

Headless::Headless(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Headless::~Headless() {
  stop();
  impl_->shut_down();
}

std::string Headless::address() const {
  std::lock_guard lock(impl_->mu);
  return impl_->address;
}

int Headless::wait() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->stopping; });
  return impl_->exit_code;
}

void Headless::stop() { impl_->stop(0); }

kelp::expected<std::unique_ptr<Headless>, std::string> Headless::start(const kelp_config::Paths& paths,
                                                                        std::ostream& out, HeadlessOptions options) {
  auto fail = [](std::string why) { return kelp::unexpected("The proxy could not start: " + why); };
  auto config = kelp_config::load(paths);
  if (!config) return fail("configuration: " + config.error().message());
  const kelp_config::VaultSettings vault = config->settings.vault;

  auto impl = std::make_unique<Impl>(out);
  if (options.admin) {
    auto token = kelp_proxy::admin::load_or_create_token(paths.data_dir);
    if (!token) return fail("admin token: " + token.error() + " (start with --no-admin to run without the admin API)");
    impl->admin_token = std::move(*token);
  }
  impl->runtime = std::make_unique<kelp_proxy::Runtime>(std::max(2u, kelp_platform::usable_cores()), 4);
  kelp_proxy::CoreOptions core_options;
  core_options.docs = kelp_proxy::docs::DocsService::open(paths.data_dir, impl->runtime->blocking());
  auto core = kelp_proxy::Core::start(paths, std::move(*config), std::move(core_options));
  if (!core) {
    std::string why = core.error().message();
    if (core.error().kind() == kelp_proxy::StartError::Kind::vault && !vault.ram_only &&
        vault.key_storage == kelp_config::KeyStorage::keychain)
      why += ". To keep the vault key in a file instead, set vault.key_storage to file in " +
             paths.settings_file().string();
    return fail(why);
  }
  impl->core = std::move(*core);
  if (!vault.ram_only && vault.key_storage == kelp_config::KeyStorage::file)
    spdlog::info("the vault key is kept in a file path={}",
                 (vault.key_file ? *vault.key_file : paths.data_dir / kelp_vault::kKeyFileName).string());

  auto watcher = kelp_proxy::watch_config(paths, impl->core, [](const kelp_config::AppSettings&) {});
  if (watcher) impl->watcher.emplace(std::move(*watcher));

  Impl* self = impl.get();
  impl->signals = std::make_unique<net::signal_set>(impl->runtime->executor(), SIGINT, SIGTERM);
  impl->signals->async_wait([self](const boost::system::error_code& ec, int) {
    if (!ec) self->stop(0);
  });

  kelp_proxy::ServeOptions serve;
  serve.blocking = impl->runtime->blocking();
  serve.listening = [self](const std::string& at, std::uint16_t) { self->listening(at); };
  serve.routes = kelp_proxy::web::router(impl->core);
  // The desktop apps' interception listener, with the gateway's time limits on decrypted requests.
  serve.companion = [server = serve.server](std::shared_ptr<kelp_proxy::Core> core) {
    kelp_proxy::listen::ListenOptions options;
    options.server = server;
    return kelp_proxy::listen::supervise(std::move(core), std::move(options));
  };
  if (impl->admin_token) {
    serve.admin_token = impl->admin_token;
    serve.admin = [core = impl->core, tasks = impl->runtime->executor(), blocking = impl->runtime->blocking()](
                      const std::string& token, std::uint16_t port) {
      kelp_proxy::admin::AdminOptions admin_options;
      admin_options.tasks = tasks;
      admin_options.blocking = blocking;
      auto service = std::make_shared<kelp_proxy::admin::AdminService>(core, std::move(admin_options));
      return kelp_proxy::admin::router(std::move(service), token, port);
    };
    serve.admin_listening = [self](std::uint16_t port) { self->admin_port = port; };
  }
  net::co_spawn(impl->runtime->executor(), kelp_proxy::serve(impl->core, std::move(serve)),
                [self](std::exception_ptr e, kelp::expected<void, std::string> served) {
                  if (e) {
                    spdlog::error("proxy stopped error=\"unexpected failure\"");
                  } else if (!served) {
                    spdlog::error("proxy stopped error=\"{}\"", served.error());
                    if (served.error().starts_with(kAdminBindFailure))
                      std::cerr << served.error() << "\n(start with --no-admin to run without the admin API)"
                                << std::endl;
                  } else {
                    return;
                  }
                  self->stop(1);
                });
  return std::unique_ptr<Headless>(new Headless(std::move(impl)));
}

}  // namespace kelp_app
