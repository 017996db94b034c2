#pragma once
// Reads one PDF through a bound PDFium: size, marker, password and page count first, then the
// positioned characters, height and images of every page, handed to the page layout.
#include <memory>
#include <mutex>
#include <string_view>

#include "docs/document_reader.h"
#include "docs/pdfium.h"

namespace kelp_docs::types::pdf {

// At least five bytes, and "%PDF-" wholly within the first 1,024.
bool has_pdf_marker(std::string_view bytes);

// Reads one document at a time: its mutex is held for a whole read, and every PDFium call also
// passes the engine's process-wide lock.
class PdfReader final : public DocumentReader {
 public:
  explicit PdfReader(std::shared_ptr<const pdfium::Engine> engine) : engine_(std::move(engine)) {}

  // A page the engine cannot load is kept as an unreadable page, marked in the text where it
  // stood and counted in `unreadable_pages`; the time limit is checked before each page only.
  ReadResult read(std::string_view bytes, const Limits& limits) const override;

 private:
  std::shared_ptr<const pdfium::Engine> engine_;
  mutable std::mutex mu_;
};

}  // namespace kelp_docs::types::pdf
