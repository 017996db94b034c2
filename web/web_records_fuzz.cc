// The inbound browser records and the strict base64 reader over any bytes: nothing crashes, and
// what base64 accepts is exactly what the writer gives back (one text per byte string).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/base64.h"
#include "web/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto r = kelp_web::decide::decode_web_request(in)) (void)r->body_bytes();
  if (auto c = kelp_web::session::decode_web_chunk(in)) (void)c->bytes();
  (void)kelp_web::documents::decode_doc_request(in);
  (void)kelp_web::page_data::decode_page_data(in);
  if (auto bytes = kelp_text::base64::decode(in)) {
    if (kelp_text::base64::encode(*bytes) != in) std::abort();
  }
  if (kelp_text::base64::decode(kelp_text::base64::encode(in)) != std::string(in)) std::abort();
  return 0;
}
