#include <brotli/decode.h>

#include <cstdint>

#include "proxy/admin/ui_assets/assets.h"

namespace kelp_proxy::admin::ui_assets {

std::optional<std::string> decoded(const Asset& a) {
  std::string out(a.bytes, '\0');
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(a.brotli.size(), reinterpret_cast<const std::uint8_t*>(a.brotli.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != a.bytes)
    return std::nullopt;
  return out;
}

}  // namespace kelp_proxy::admin::ui_assets
