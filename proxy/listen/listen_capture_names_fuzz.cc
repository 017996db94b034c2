// Capture file names from any host, method, status and path: always one plain name inside its
// folder, never a path, and every slug a short run of safe characters.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/listen/capture.h"

namespace {

bool safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelp_proxy::capture::detail;
  // host \n method \n path
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t a = in.find('\n');
  const std::size_t b = a == std::string_view::npos ? a : in.find('\n', a + 1);
  if (b == std::string_view::npos) return 0;
  const std::string_view host = in.substr(0, a), method = in.substr(a + 1, b - a - 1), path = in.substr(b + 1);

  for (std::string_view text : {host, method, path}) {
    const std::string s = slug(text);
    if (s.empty() || s.size() > 40) std::abort();
    for (char c : s)
      if (!safe(c)) std::abort();
  }
  const std::uint16_t status = size > 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 200;
  const std::string name = file_name(size, host, method, status, path);
  if (!name.ends_with(".json") || name.size() > 200) std::abort();
  for (char c : name.substr(0, name.size() - 5))
    if (!safe(c)) std::abort();
  if (!is_launch_id(name_slug(host) + "-20250307T142501-3fa9")) std::abort();
  return 0;
}
