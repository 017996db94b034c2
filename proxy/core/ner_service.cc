#include "proxy/core/ner_service.h"

#include <spdlog/spdlog.h>

#include <chrono>

#include "ner/runtime.h"

namespace kelp_proxy::ner {

NerService::NerService(const std::filesystem::path& data_dir) : installation_(data_dir) {}

kelp::expected<std::shared_ptr<kelp_ner::model::NerModel>, std::string> NerService::load() {
  std::lock_guard lock(slot_mu_);
  if (slot_) return slot_;
  auto paths = installation_.paths();
  if (!paths) return kelp::make_unexpected(std::string("its model is not installed"));
  if (auto bound = kelp_ner::model::init_runtime(paths->runtime); !bound) {
    return kelp::make_unexpected(bound.error().message());
  }
  const auto start = std::chrono::steady_clock::now();
  auto model = kelp_ner::model::NerModel::load(paths->model);
  if (!model) return kelp::make_unexpected(model.error().message());
  slot_ = std::move(*model);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  spdlog::info("name-detection model loaded ms={}", ms.count());
  return slot_;
}

RecognizerChoice NerService::recognizer(const kelp_config::Config& config) {
  if (!config.rules.detectors.ner.enabled) return {};
  auto model = load();
  if (model) return {std::move(*model), std::nullopt};
  return refuse_name_detection(model.error());
}

kelp::expected<void, std::string> NerService::remove() {
  {
    std::lock_guard lock(slot_mu_);
    slot_.reset();
  }
  auto removed = installation_.remove();
  if (!removed) return kelp::make_unexpected(removed.error().message());
  return {};
}

boost::asio::awaitable<kelp::expected<void, kelp_ner::NerError>> NerService::download(kelp_net::Client client) {
  const kelp_download::Component& runtime = kelp_ner::install::runtime();
  if (!runtime.unavailable.empty()) {
    co_return kelp::make_unexpected(kelp_ner::NerError::unsupported(std::string(runtime.unavailable)));
  }
  // One component at a time, so that the runtime stays installed even when the model cannot be
  // had (its files can then be copied in by hand); progress runs over both.
  const kelp_download::Store& store = installation_.store();
  const auto components = installation_.components();
  const std::uint64_t total = store.missing_bytes(components);
  const JobTracker::Progress progress = job_.progress();
  std::uint64_t base = 0;
  for (const kelp_download::Component* c : components) {
    if (store.is_installed(*c)) continue;
    kelp_download::Progress step = [progress, base, total](std::uint64_t done, std::uint64_t) {
      progress(base + done, total);
    };
    auto installing = store.install(client, {c}, std::move(step));
    auto installed = co_await std::move(installing);
    if (!installed) co_return kelp::make_unexpected(kelp_ner::install::from_download(installed.error()));
    base += c->download_size();
  }
  progress(total, total);
  co_return kelp::expected<void, kelp_ner::NerError>{};
}

}  // namespace kelp_proxy::ner
