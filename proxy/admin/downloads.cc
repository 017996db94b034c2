// The component downloads and the document test read: the work of the administration service
// that runs as tasks of their own.
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/documents.h"
#include "proxy/admin/admin_service.h"
#include "proxy/admin/downloads.h"
#include "proxy/core/clients.h"
#include "proxy/core/docs_service.h"
#include "proxy/core/ner_service.h"

namespace kelp_proxy::admin {

namespace net = boost::asio;

namespace {

// The model download: installs what name detection lacks, then compiles the rules in force with
// the new recogniser.
net::awaitable<void> ner_task(std::shared_ptr<Core> core, std::shared_ptr<ner::NerService> ner) {
  const kelp_config::Network network = core->config()->settings.network;
  const std::vector<std::uint16_t> own = own_ports(core->config()->settings);
  kelp::expected<void, std::string> downloaded;
  if (auto client = download_client(network, own); !client) {
    downloaded = kelp::make_unexpected(client.error());
  } else {
    auto downloading = ner->download(std::move(*client));
    auto done = co_await std::move(downloading);
    if (!done) downloaded = kelp::make_unexpected(done.error().message());
  }
  end_model_download(ner->job(), downloaded, [&] { return core->reload_rules(); });
}

// The PDF engine download: installs the component, then binds it at once. An engine that does
// not load is the job's failure: the window would otherwise show a finished download of a reader
// that cannot read.
net::awaitable<void> docs_task(std::shared_ptr<Core> core) {
  const std::shared_ptr<docs::DocsService> service = core->docs;
  const kelp_config::Network network = core->config()->settings.network;
  const std::vector<std::uint16_t> own = own_ports(core->config()->settings);
  std::optional<std::string> failure;
  if (auto client = download_client(network, own); !client) {
    failure = client.error();
    spdlog::warn("document reading download failed error={}", *failure);
  } else {
    // Named: no class temporary inside a co_await operand (g++ 12 destroys those twice).
    kelp_download::Progress progress = service->jobs().progress();
    auto downloading = service->download(std::move(*client), std::move(progress));
    auto done = co_await std::move(downloading);
    if (!done) {
      failure = done.error().message();
      spdlog::warn("document reading download failed error={}", *failure);
    } else if (auto reader = service->reader(); !reader) {
      failure = "the PDF engine was downloaded but does not load: " + reader.error().message();
      spdlog::warn("document reading was downloaded but does not load error={}", reader.error().message());
    } else {
      spdlog::info("document reading installed");
    }
  }
  service->jobs().finish(failure);
}

// One conversion, owning what it reads.
net::awaitable<kelp_docs::ReadResult> convert(std::shared_ptr<const kelp_docs::DocumentReader> reader,
                                              std::string bytes, kelp_docs::Limits limits) {
  co_return reader->read(bytes, limits);
}

}  // namespace

std::optional<std::string> end_model_download(JobTracker& job, const kelp::expected<void, std::string>& downloaded,
                                              const std::function<kelp::expected<void, kelp_engine::RulesError>()>& reload) {
  if (!downloaded) {
    spdlog::warn("name-detection model download failed error={}", downloaded.error());
    return job.finish(downloaded.error());
  }
  if (auto reloaded = reload(); !reloaded) {
    spdlog::warn("could not reload the rules error={}", reloaded.error().message());
    return job.finish("the model was installed, but the rules could not be reloaded: " + reloaded.error().message());
  }
  spdlog::info("name-detection model installed");
  return job.finish(std::nullopt);
}

Answer<NerView> AdminService::ner_download() {
  auto ner = std::dynamic_pointer_cast<ner::NerService>(core->ner);
  if (!ner) return kelp::make_unexpected(AdminError::internal("name detection cannot be downloaded here"));
  if (!options_.tasks) return kelp::make_unexpected(AdminError::internal("downloads cannot run here"));
  if (auto begun = ner->job().begin(); !begun) return kelp::make_unexpected(AdminError::bad_request(begun.error()));
  net::co_spawn(options_.tasks, ner_task(core, ner), net::detached);
  return ner_status();
}

Answer<DocsView> AdminService::docs_download() {
  if (!core->docs) return kelp::make_unexpected(AdminError::internal("document reading cannot be downloaded here"));
  if (!options_.tasks) return kelp::make_unexpected(AdminError::internal("downloads cannot run here"));
  if (auto begun = core->docs->jobs().begin(); !begun)
    return kelp::make_unexpected(AdminError::bad_request(begun.error()));
  net::co_spawn(options_.tasks, docs_task(core), net::detached);
  return docs_status();
}

net::awaitable<Answer<kelp_docs::Converted>> AdminService::docs_read(DocReadRequest request) const {
  auto bytes = kelp_adapters::decode_base64(request.data);
  if (!bytes) co_return kelp::make_unexpected(AdminError::bad_request("The file is not valid base64."));
  request.data.clear();
  if (!core->docs) co_return kelp::make_unexpected(AdminError::bad_request("Document reading is not installed"));
  auto reader = core->docs->reader();
  if (!reader) co_return kelp::make_unexpected(AdminError::bad_request(capitalise(reader.error().message())));
  const kelp_docs::Limits limits = docs::limits(core->config()->settings.documents);
  // The conversion may take up to the read's time limit: off the caller's thread, on the pool.
  net::any_io_executor pool = options_.blocking;
  if (!pool) pool = co_await net::this_coro::executor;
  std::optional<kelp_docs::ReadResult> ran;
  std::string join_failure = "the read did not complete";
  try {
    auto job = net::co_spawn(pool, convert(std::move(*reader), std::move(*bytes), limits), net::use_awaitable);
    ran = co_await std::move(job);
  } catch (const std::exception& e) {
    join_failure = e.what();
  }
  if (!ran) co_return kelp::make_unexpected(AdminError::internal(join_failure));
  kelp_docs::ReadResult& result = *ran;
  if (!result) co_return kelp::make_unexpected(AdminError::bad_request(capitalise(result.error().message()) + "."));
  co_return **result;
}

}  // namespace kelp_proxy::admin
