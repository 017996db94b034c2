#include "proxy/core/docs_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <fmt/format.h>

namespace kelp_proxy::docs {
namespace {

namespace net = boost::asio;

std::string failure_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

DocError reader_stopped(const std::exception_ptr& e) {
  return DocError::unreadable(fmt::format("reader stopped: {}", failure_text(e)));
}

}  // namespace

Limits limits(const kelp_config::Documents& documents) {
  return Limits{documents.max_pages, std::uint64_t{documents.max_mb} * 1048576,
                std::chrono::seconds(documents.timeout_secs)};
}

std::shared_ptr<DocsService> DocsService::open(const std::filesystem::path& data_dir,
                                               boost::asio::any_io_executor blocking) {
  auto pdf = std::make_shared<kelp_docs::types::pdf::PdfType>(kelp_docs::install::Installation(data_dir));
  auto registry = kelp_docs::registry::Registry::builtin(pdf);
  return std::make_shared<DocsService>(std::move(pdf), std::move(registry), std::move(blocking));
}

namespace {

// The blocking halves: coroutines whose arguments live in their own frames, run on the pool.
net::awaitable<TypedResult> read_on_pool(std::shared_ptr<kelp_docs::registry::Registry> registry, std::string file_name,
                                         std::string bytes, Limits limits, kelp_config::Documents documents) {
  auto enabled = [&](const kelp_docs::handler::FileType& t) {
    return documents.type_enabled(t.format().name, t.default_enabled());
  };
  kelp_docs::registry::FileResult r = registry->read_file(file_name, bytes, limits, enabled);
  if (!r) co_return kelp::make_unexpected(std::move(r.error()));
  co_return std::pair{&r->first->format(), std::move(r->second)};
}

net::awaitable<std::vector<ReadResult>> convert_on_pool(std::shared_ptr<kelp_docs::registry::Registry> registry,
                                                        std::shared_ptr<kelp_docs::types::pdf::PdfType> pdf,
                                                        std::vector<kelp_adapters::InlineDocument> documents,
                                                        Limits limits) {
  std::vector<ReadResult> results;
  results.reserve(documents.size());
  for (const kelp_adapters::InlineDocument& d : documents) {
    if (!d.bytes) results.emplace_back(kelp::make_unexpected(DocError::unreadable("the attachment is not valid base64")));
    else results.push_back(registry->read(*pdf, *d.bytes, limits));
  }
  co_return results;
}

}  // namespace

net::awaitable<TypedResult> DocsService::read(std::string file_name, std::string bytes, Limits limits,
                                              kelp_config::Documents documents) const {
  try {
    co_return co_await net::co_spawn(
        blocking_, read_on_pool(registry_, std::move(file_name), std::move(bytes), limits, std::move(documents)),
        net::use_awaitable);
  } catch (...) {
    co_return kelp::make_unexpected(reader_stopped(std::current_exception()));
  }
}

net::awaitable<std::vector<ReadResult>> DocsService::convert_parts(std::vector<kelp_adapters::InlineDocument> documents,
                                                                   Limits limits) const {
  const std::size_t count = documents.size();
  try {
    co_return co_await net::co_spawn(blocking_, convert_on_pool(registry_, pdf_, std::move(documents), limits),
                                     net::use_awaitable);
  } catch (...) {
    co_return std::vector<ReadResult>(count, kelp::make_unexpected(reader_stopped(std::current_exception())));
  }
}

kelp::expected<void, std::string> DocsService::remove() const {
  pdf_->unload();
  registry_->clear_cache();
  auto removed = pdf_->installation().remove();
  if (!removed) return kelp::make_unexpected(removed.error().message());
  return {};
}

net::awaitable<kelp::expected<void, kelp_download::DownloadError>> DocsService::download(
    kelp_net::Client client, kelp_download::Progress progress) const {
  const kelp_docs::install::Installation& installation = pdf_->installation();
  // A named list: g++ 12 cannot build a braced temporary inside the co_await operand.
  std::vector<const kelp_download::Component*> components{&installation.component()};
  co_return co_await installation.store().install(std::move(client), std::move(components), std::move(progress));
}

}  // namespace kelp_proxy::docs
