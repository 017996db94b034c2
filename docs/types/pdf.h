#pragma once
// The PDF file type: owns the bound PDFium reader, binding PDFium on the first read.
#include <memory>
#include <mutex>

#include "docs/handler.h"
#include "docs/install.h"
#include "docs/pdfium.h"

namespace kelp_docs::types::pdf {

// Shared by the document service and its registry. Thread-safe.
class PdfType final : public handler::FileType {
 public:
  // `slot` is where PDFium is bound: the process's own, except in tests.
  explicit PdfType(install::Installation installation, pdfium::Slot& slot = pdfium::process_slot())
      : installation_(std::move(installation)), slot_(slot) {}

  // The bound reader. The first call binds PDFium from the installation's library into the slot;
  // a failed bind is answered for the rest of the process (PdfiumLoad with the same text), whatever
  // is installed meanwhile. NotInstalled when no library is found.
  kelp::expected<std::shared_ptr<const DocumentReader>, DocError> reader() const;
  // Drops the bound reader; PDFium itself stays bound in the slot.
  void unload() const;
  bool is_loaded() const;
  const install::Installation& installation() const { return installation_; }

  const Format& format() const override;
  handler::Group group() const override { return handler::Group::Documents; }
  bool default_enabled() const override { return true; }
  // "%PDF-" wholly within the first 1,024 bytes.
  bool sniff(std::string_view bytes) const override;
  // Ready when a reader is bound or a library is found; else NeedsInstall with the engine
  // component ("pdfium-7881"), or Unavailable with the reason where it cannot be downloaded.
  handler::Status status() const override;
  bool cached() const override { return true; }
  ReadResult read(std::string_view bytes, const Limits& limits) const override;

 private:
  install::Installation installation_;
  pdfium::Slot& slot_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<const DocumentReader> reader_;
};

}  // namespace kelp_docs::types::pdf
