#pragma once
// The seven built-in formats. The file types that read them live beside their readers; the
// formats are here so that every list of readable files is one table.
#include "docs/format.h"

namespace kelp_docs::types::pdf {
extern const Format PDF;
}
namespace kelp_docs::types::docx {
extern const Format DOCX;
}
namespace kelp_docs::types::xlsx {
extern const Format XLSX;
}
namespace kelp_docs::types::pptx {
extern const Format PPTX;
}
namespace kelp_docs::types::text {
extern const Format PLAIN;  // "text": plain text and Markdown
extern const Format DATA;   // "data": data and configuration files
extern const Format CODE;   // "code": source code
}  // namespace kelp_docs::types::text
