#pragma once
// Reading a small file that someone else may have put in place: only a regular file (links
// followed) is read, and only up to a limit, so that a named pipe, a device such as /dev/zero or
// an endless file neither blocks the reader nor runs it out of memory.
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/expected.h"

namespace kelp_platform {

struct ReadFailure {
  std::error_code code;  // no_such_file_or_directory when the file is absent
  std::string text;      // what to tell the user, without the path
};

// The whole file when it is a regular file of at most `max_bytes` bytes. Refusals: "not a
// regular file" (a pipe, socket, device or folder) and "larger than the limit of N bytes";
// other failures carry the system's text. On failure nothing of the file stays in memory.
[[nodiscard]] kelp::expected<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path,
                                                                         std::size_t max_bytes);

}  // namespace kelp_platform
