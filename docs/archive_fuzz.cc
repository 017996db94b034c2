// Office package access over arbitrary bytes: opening, the entry list, unpacking every entry under
// the budgets and decoding parts as text, and the content test; then the Word, PowerPoint and
// Excel readers over the same bytes. No crash, leak or hang, and the running total never passes
// the per-file budget.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "docs/types/archive.h"
#include "docs/types/docx.h"
#include "docs/types/pptx.h"
#include "docs/types/xlsx.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kelp_docs::types::archive::Archive;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kelp_docs::types::archive::has_part(bytes, "word/document.xml");
  auto a = Archive::open(bytes);
  if (!a) return 0;
  const kelp_docs::Limits limits;
  (void)kelp_docs::types::docx::read_docx(bytes, limits);
  (void)kelp_docs::types::pptx::read_pptx(bytes, limits);
  (void)kelp_docs::types::xlsx::read_xlsx(bytes, limits);
  for (std::size_t i = 0; i < a->entries() && i < 64; ++i) {
    // Count first, so that only small parts are ever held.
    auto n = a->check(i);
    if (n && *n < (1 << 20)) {
      auto text = a->text(a->names()[i]);
      if (text && !*text) std::abort();  // the entry exists, so it has a text or an error
    }
    if (a->unpacked() > kelp_docs::types::archive::kMaxTotalBytes) std::abort();
  }
  return 0;
}
