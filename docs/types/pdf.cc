#include "docs/types/pdf.h"

#include <spdlog/spdlog.h>

#include "docs/formats.h"
#include "docs/types/pdf_reader.h"

namespace kelp_docs::types::pdf {

kelp::expected<std::shared_ptr<const DocumentReader>, DocError> PdfType::reader() const {
  std::lock_guard guard(mu_);
  if (reader_) return reader_;
  const std::optional<std::filesystem::path> library = installation_.library();
  if (!library) return kelp::make_unexpected(DocError::not_installed());
  const pdfium::Bound& bound = slot_.bind_once(library->string());
  if (!bound) return kelp::make_unexpected(DocError::pdfium_load(bound.error()));
  reader_ = std::make_shared<PdfReader>(*bound);
  spdlog::info("PDFium loaded path={}", (*bound)->path());
  return reader_;
}

void PdfType::unload() const {
  std::lock_guard guard(mu_);
  reader_.reset();
}

bool PdfType::is_loaded() const {
  std::lock_guard guard(mu_);
  return reader_ != nullptr;
}

const Format& PdfType::format() const { return PDF; }

bool PdfType::sniff(std::string_view bytes) const { return has_pdf_marker(bytes); }

handler::Status PdfType::status() const {
  if (is_loaded() || installation_.library()) return handler::Status::ready();
  const kelp_download::Component& engine = installation_.component();
  // Where the engine cannot be downloaded, waiting for its install would wait for ever.
  if (!engine.unavailable.empty()) return handler::Status::unavailable(std::string(engine.unavailable));
  return handler::Status::needs_install(std::string(engine.name));
}

ReadResult PdfType::read(std::string_view bytes, const Limits& limits) const {
  auto r = reader();
  if (!r) return kelp::make_unexpected(std::move(r.error()));
  return (*r)->read(bytes, limits);
}

}  // namespace kelp_docs::types::pdf
