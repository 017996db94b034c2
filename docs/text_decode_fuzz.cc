// Text decoding over arbitrary bytes: byte-order marks, UTF-8 checks, the detector and every
// converter it picks. No crash or leak, and what comes back is valid UTF-8 without U+0000.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "docs/types/text.h"
#include "text/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto text = kelp_docs::types::text::decode(bytes);
  if (text && (!kelp_text::unicode::valid_utf8(*text) || text->find('\0') != std::string::npos)) std::abort();
  return 0;
}
