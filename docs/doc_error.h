#pragma once
// Why a document could not be read. The message is shown to users as it stands.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace kelp_docs {

// The order is the discriminant.
enum class DocErrorKind : std::uint8_t {
  NotInstalled,       // –
  NotPdf,             // –
  UnknownType,        // –
  TypeDisabled,       // text: the type's label
  NotText,            // –
  PasswordProtected,  // –
  Unreadable,         // text: detail
  TooLarge,           // a: size MB, b: allowed MB
  TooManyPages,       // a: pages, b: allowed
  Timeout,            // a: seconds
  UnpacksTooLarge,    // a: MB
  TooMuchText,        // a: characters
  TooManyCells,       // a: cells
  ScannedOnly,        // –
  PdfiumLoad,         // text: the binding failure
};

struct DocError {
  DocErrorKind kind = DocErrorKind::Unreadable;
  std::string text;
  std::uint64_t a = 0;
  std::uint64_t b = 0;

  static DocError not_installed() { return make(DocErrorKind::NotInstalled); }
  static DocError not_pdf() { return make(DocErrorKind::NotPdf); }
  static DocError unknown_type() { return make(DocErrorKind::UnknownType); }
  static DocError type_disabled(std::string label) { return make(DocErrorKind::TypeDisabled, std::move(label)); }
  static DocError not_text() { return make(DocErrorKind::NotText); }
  static DocError password_protected() { return make(DocErrorKind::PasswordProtected); }
  static DocError unreadable(std::string detail) { return make(DocErrorKind::Unreadable, std::move(detail)); }
  // Whole mebibytes, rounded up, of the file and of the allowed size.
  static DocError too_large(std::uint64_t bytes, std::uint64_t max_bytes);
  static DocError too_many_pages(std::uint32_t pages, std::uint32_t allowed) {
    return make(DocErrorKind::TooManyPages, {}, pages, allowed);
  }
  static DocError timeout(std::uint64_t seconds) { return make(DocErrorKind::Timeout, {}, seconds); }
  static DocError unpacks_too_large(std::uint64_t mb) { return make(DocErrorKind::UnpacksTooLarge, {}, mb); }
  static DocError too_much_text(std::size_t chars) { return make(DocErrorKind::TooMuchText, {}, chars); }
  static DocError too_many_cells(std::size_t cells) { return make(DocErrorKind::TooManyCells, {}, cells); }
  static DocError scanned_only() { return make(DocErrorKind::ScannedOnly); }
  static DocError pdfium_load(std::string why) { return make(DocErrorKind::PdfiumLoad, std::move(why)); }

  std::string message() const;

  static DocError make(DocErrorKind kind, std::string text = {}, std::uint64_t a = 0, std::uint64_t b = 0) {
    DocError e;
    e.kind = kind;
    e.text = std::move(text);
    e.a = a;
    e.b = b;
    return e;
  }

  friend bool operator==(const DocError&, const DocError&) = default;
};

}  // namespace kelp_docs
