#pragma once
// PowerPoint presentations as Markdown: one section per slide with its title, the text of its
// shapes (paragraphs, lists, tables, diagram text), its speaker notes and comments, and a closing
// section with the deck's footer texts. Pictures and other graphics are left out and counted.
#include <string_view>

#include "docs/formats.h"
#include "docs/handler.h"
#include "docs/types/package_type.h"

namespace kelp_docs::types::pptx {

// The main part a PowerPoint package must hold.
inline constexpr std::string_view kMainPart = "ppt/presentation.xml";

ReadResult read_pptx(std::string_view bytes, const Limits& limits);

// Stateless.
class PptxType final : public PackageType {
 public:
  PptxType() : PackageType(PPTX, handler::Group::Documents, kMainPart, read_pptx) {}
};

}  // namespace kelp_docs::types::pptx
