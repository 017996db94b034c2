// The reader of /proc cmdline and environ files over any bytes: joining what it gives with NULs
// gives back the input, less one closing NUL, and no string it gives holds a NUL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/process_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto parts = kelp_platform::split_nul(in);
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].find('\0') != std::string::npos) std::abort();
    if (i) joined += '\0';
    joined += parts[i];
  }
  std::string_view want = in;
  if (want.ends_with('\0')) want.remove_suffix(1);
  if (joined != want) std::abort();
  return 0;
}
