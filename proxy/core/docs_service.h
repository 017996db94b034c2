#pragma once
// The one handle on document reading that the core owns and every caller goes through: the PDF
// type and the registry, with reads run on the blocking pool.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapters/documents.h"
#include "config/settings.h"
#include "docs/registry.h"
#include "docs/types/pdf.h"
#include "download/store.h"
#include "net/client.h"
#include "proxy/core/jobs.h"

namespace kelp_proxy::docs {

using kelp_docs::ConvertedPtr;
using kelp_docs::DocError;
using kelp_docs::Limits;
using kelp_docs::ReadResult;

// The limits of one read from the documents settings.
Limits limits(const kelp_config::Documents& documents);

// A read and the format of the type that read it.
using TypedResult = kelp::expected<std::pair<const kelp_docs::Format*, ConvertedPtr>, DocError>;

class DocsService {
 public:
  // The PDF installation on the folder "docs" of `data_dir`, a PDF type with nothing bound and the
  // built-in registry over it. Reads run on `blocking`. No I/O; cannot fail.
  static std::shared_ptr<DocsService> open(const std::filesystem::path& data_dir,
                                           boost::asio::any_io_executor blocking);
  DocsService(std::shared_ptr<kelp_docs::types::pdf::PdfType> pdf,
              std::shared_ptr<kelp_docs::registry::Registry> registry, boost::asio::any_io_executor blocking)
      : pdf_(std::move(pdf)), registry_(std::move(registry)), blocking_(std::move(blocking)) {}

  // The PDF type's reader; binds PDFium on first use.
  kelp::expected<std::shared_ptr<const kelp_docs::DocumentReader>, DocError> reader() const { return pdf_->reader(); }

  // An uploaded file, typed by content or name, with the types the settings turn on. A read that
  // cannot deliver (it failed abruptly) answers Unreadable "reader stopped: {}".
  boost::asio::awaitable<TypedResult> read(std::string file_name, std::string bytes, Limits limits,
                                           kelp_config::Documents documents) const;
  // The documents inline in a provider request, each read as PDF whatever its name, in order.
  // A document whose base64 did not decode is Unreadable "the attachment is not valid base64".
  boost::asio::awaitable<std::vector<ReadResult>> convert_parts(std::vector<kelp_adapters::InlineDocument> documents,
                                                                Limits limits) const;
  // Unbinds the PDF reader, empties the cache and deletes the store with everything in it; a
  // failure is the download error's text.
  kelp::expected<void, std::string> remove() const;
  // Installs the PDF engine component into the store through `client`, reporting (done, total).
  // The caller runs it under `jobs()` and binds the engine with `reader()` afterwards.
  boost::asio::awaitable<kelp::expected<void, kelp_download::DownloadError>> download(
      kelp_net::Client client, kelp_download::Progress progress) const;

  // The PDF engine's download job.
  JobTracker& jobs() const { return jobs_; }

  const std::shared_ptr<kelp_docs::types::pdf::PdfType>& pdf() const { return pdf_; }
  const std::shared_ptr<kelp_docs::registry::Registry>& registry() const { return registry_; }

 private:
  std::shared_ptr<kelp_docs::types::pdf::PdfType> pdf_;
  std::shared_ptr<kelp_docs::registry::Registry> registry_;
  boost::asio::any_io_executor blocking_;
  mutable JobTracker jobs_;
};

}  // namespace kelp_proxy::docs
