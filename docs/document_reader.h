#pragma once
// A loaded reader: the PDF type keeps its bound PDFium reader as one.
#include <string_view>

#include "docs/converted.h"
#include "docs/doc_error.h"
#include "docs/limits.h"
#include "platform/expected.h"

namespace kelp_docs {

using ReadResult = kelp::expected<ConvertedPtr, DocError>;

// Shared between threads; an implementation says how it serialises its reads.
class DocumentReader {
 public:
  virtual ~DocumentReader() = default;
  virtual ReadResult read(std::string_view bytes, const Limits& limits) const = 0;
};

}  // namespace kelp_docs
