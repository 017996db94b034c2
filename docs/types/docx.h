#pragma once
// Word documents (WordprocessingML) as Markdown: the body's paragraphs, headings, list entries and
// tables, hyperlinks with their external addresses and note markers, then the headers and footers,
// the notes and the comments under headings of their own. Pictures and embedded objects are left
// out and counted; deleted text and field codes are left out, inserted text stays.
#include <string_view>

#include "docs/formats.h"
#include "docs/handler.h"
#include "docs/types/package_type.h"

namespace kelp_docs::types::docx {

// The main part a Word package must hold.
inline constexpr std::string_view kMainPart = "word/document.xml";

ReadResult read_docx(std::string_view bytes, const Limits& limits);

// Stateless.
class DocxType final : public PackageType {
 public:
  DocxType() : PackageType(DOCX, handler::Group::Documents, kMainPart, read_docx) {}
};

}  // namespace kelp_docs::types::docx
