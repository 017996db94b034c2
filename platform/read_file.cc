#include "platform/read_file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kelp_platform {
namespace {

ReadFailure system_failure(int e) {
  const std::error_code ec(e, std::generic_category());
  return {ec, ec.message()};
}

// Key files pass through here: what was read is zeroed before the memory is given back.
void wipe(std::string& s) {
  ::explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace

kelp::expected<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a named pipe for reading would otherwise wait for a writer; the type is
  // checked on what was opened, so a swap between a check and the open cannot slip through.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return kelp::make_unexpected(system_failure(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return kelp::make_unexpected(system_failure(e));
  }
  const std::string too_large = "larger than the limit of " + std::to_string(max_bytes) + " bytes";
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return kelp::make_unexpected(
        ReadFailure{std::make_error_code(std::errc::invalid_argument), "not a regular file"});
  }
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return kelp::make_unexpected(ReadFailure{std::make_error_code(std::errc::file_too_large), too_large});
  }
  // One buffer sized from the file (one more byte to see it grow past the limit); growing it
  // would leave copies behind in freed memory.
  std::string out(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_bytes) + 1, '\0');
  std::size_t len = 0;
  for (;;) {
    if (len == out.size()) {
      if (len > max_bytes) break;
      std::string bigger(std::min(out.size() * 2, max_bytes + 1), '\0');
      std::copy(out.begin(), out.end(), bigger.begin());
      wipe(out);
      out.swap(bigger);
    }
    const ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      wipe(out);
      return kelp::make_unexpected(system_failure(e));
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (len > max_bytes) {
    wipe(out);
    return kelp::make_unexpected(ReadFailure{std::make_error_code(std::errc::file_too_large), too_large});
  }
  ::explicit_bzero(out.data() + len, out.size() - len);
  out.resize(len);
  return out;
}

}  // namespace kelp_platform
