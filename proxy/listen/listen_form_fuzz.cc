// The upload form reader over any content type and body: what it reads are pieces of the body in
// order, and writing a new file part keeps every byte outside that part.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/listen/upload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kelp_proxy::upload::Form;
  // content type \n body
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string body(in.substr(nl + 1));  // its own allocation, so reads past it are caught
  const auto form = Form::parse(in.substr(0, nl), body);
  if (!form) return 0;
  if (form->parts().empty()) std::abort();
  std::size_t last = 0;
  for (const auto& p : form->parts()) {
    if (p.start < last || p.end < p.start + 4 || p.end + 2 > body.size()) std::abort();
    if (p.data.data() < body.data() + p.start || p.data.data() + p.data.size() != body.data() + p.end) std::abort();
    last = p.end;
  }
  (void)form->field("client_upload_id");
  const auto* file = form->file();
  const std::string out = form->with_file("a\"b\r\n.txt", "text/plain", "redacted");
  if (!file) {
    if (out != body) std::abort();
    return 0;
  }
  const std::string_view before = std::string_view(body).substr(0, file->start);
  const std::string_view after = std::string_view(body).substr(file->end);
  if (!std::string_view(out).starts_with(before) || !std::string_view(out).ends_with(after)) std::abort();
  if (out.find("filename=\"a%22b%0D%0A.txt\"", before.size()) == std::string::npos) std::abort();
  return 0;
}
