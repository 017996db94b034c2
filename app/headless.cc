#include "app/headless.h"

#include <spdlog/cfg/helpers.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include "config/config.h"
#include "proxy/bridge/web_router.h"
#include "proxy/listen/listener.h"
#include "proxy/core/config_watch.h"
#include "proxy/core/core.h"
#include "proxy/core/docs_service.h"
#include "proxy/http/runtime.h"
#include "proxy/gateway/serve.h"
#include "vault/open.h"

namespace kelp_app {

namespace net = boost::asio;

BaseUrls base_urls(std::string_view address) {
  const std::string root = "http://" + std::string(address);
  return BaseUrls{root + "/anthropic", root + "/openai/v1"};
}

void setup_logging() {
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
        << "  OpenAI clients:    base URL " << urls.openai << std::endl;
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
                                                                        std::ostream& out) {
  auto fail = [](std::string why) { return kelp::unexpected("The proxy could not start: " + why); };
  auto config = kelp_config::load(paths);
  if (!config) return fail("configuration: " + config.error().message());
  const kelp_config::VaultSettings vault = config->settings.vault;

  auto impl = std::make_unique<Impl>(out);
  impl->runtime = std::make_unique<kelp_proxy::Runtime>(std::max(2u, std::thread::hardware_concurrency()), 4);
  kelp_proxy::CoreOptions options;
  options.docs = kelp_proxy::docs::DocsService::open(paths.data_dir, impl->runtime->blocking());
  auto core = kelp_proxy::Core::start(paths, std::move(*config), std::move(options));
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
  net::co_spawn(impl->runtime->executor(), kelp_proxy::serve(impl->core, std::move(serve)),
                [self](std::exception_ptr e, kelp::expected<void, std::string> served) {
                  if (e) {
                    spdlog::error("proxy stopped error=\"unexpected failure\"");
                  } else if (!served) {
                    spdlog::error("proxy stopped error=\"{}\"", served.error());
                  } else {
                    return;
                  }
                  self->stop(1);
                });
  return std::unique_ptr<Headless>(new Headless(std::move(impl)));
}

}  // namespace kelp_app
