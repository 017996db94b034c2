#include "docs/doc_error.h"

#include <fmt/format.h>

namespace kelp_docs {
namespace {

std::uint64_t whole_mib(std::uint64_t bytes) { return bytes / 1048576 + (bytes % 1048576 != 0); }

}  // namespace

DocError DocError::too_large(std::uint64_t bytes, std::uint64_t max_bytes) {
  return make(DocErrorKind::TooLarge, {}, whole_mib(bytes), whole_mib(max_bytes));
}

std::string DocError::message() const {
  switch (kind) {
    case DocErrorKind::NotInstalled: return "document reading is not installed";
    case DocErrorKind::NotPdf: return "the file is not a PDF";
    case DocErrorKind::UnknownType: return "Kelp can't read this type of file";
    case DocErrorKind::TypeDisabled: return fmt::format("reading this type of file ({}) is turned off in Kelp", text);
    case DocErrorKind::NotText: return "the file isn't text";
    case DocErrorKind::PasswordProtected: return "the file is password-protected";
    case DocErrorKind::Unreadable: return fmt::format("the file could not be read ({})", text);
    case DocErrorKind::TooLarge: return fmt::format("the file is {} MB, more than the {} MB allowed", a, b);
    case DocErrorKind::TooManyPages: return fmt::format("the PDF has {} pages, more than the {} allowed", a, b);
    case DocErrorKind::Timeout: return fmt::format("reading the file took longer than {} seconds", a);
    case DocErrorKind::UnpacksTooLarge: return fmt::format("the file unpacks to more than {} MB", a);
    case DocErrorKind::TooMuchText:
      return fmt::format("the file has more text than Kelp reads at once ({} characters)", a);
    case DocErrorKind::TooManyCells: return fmt::format("the spreadsheet has more than {} filled cells", a);
    case DocErrorKind::ScannedOnly:
      return "the PDF is scanned images without a text layer, which can't be read yet";
    case DocErrorKind::PdfiumLoad: return fmt::format("PDFium could not be loaded: {}", text);
  }
  return {};
}

}  // namespace kelp_docs
