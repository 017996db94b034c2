#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace kelp_platform {
namespace {

namespace fs = std::filesystem;

std::error_code error_of(int e) { return {e, std::generic_category()}; }

fs::path folder_of(const fs::path& target) {
  fs::path dir = target.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

kelp::expected<int, std::error_code> make_temp(const fs::path& target, std::string& name) {
  name = (folder_of(target) / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // O_EXCL, mode 0600: never through a link
  if (fd < 0) return kelp::make_unexpected(error_of(errno));
  return fd;
}

// The text in a new temporary file beside the target, flushed to the disk when asked; its name.
kelp::expected<std::string, std::error_code> write_temp(const fs::path& target, std::string_view text, unsigned mode,
                                                        Flush flush = Flush::to_disk) {
  std::string name;
  auto fd = make_temp(target, name);
  if (!fd) return kelp::make_unexpected(fd.error());
  auto fail = [&](int e, bool close_fd) -> kelp::expected<std::string, std::error_code> {
    if (close_fd) ::close(*fd);
    ::unlink(name.c_str());
    return kelp::make_unexpected(error_of(e));
  };
  if (::fchmod(*fd, mode) != 0) return fail(errno, true);
  while (!text.empty()) {
    const ssize_t n = ::write(*fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, true);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (flush == Flush::to_disk && ::fsync(*fd) != 0) return fail(errno, true);
  if (::close(*fd) != 0) return fail(errno, false);
  return name;
}

}  // namespace

kelp::expected<fs::path, std::error_code> temp_path_beside(const fs::path& target) {
  std::string name;
  auto fd = make_temp(target, name);
  if (!fd) return kelp::make_unexpected(fd.error());
  ::close(*fd);
  return fs::path(name);
}

kelp::expected<void, std::error_code> sync_parent(const fs::path& path) {
  const fs::path dir = folder_of(path);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return kelp::make_unexpected(error_of(errno));
  const int rc = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  if (rc != 0 && e != EINVAL) return kelp::make_unexpected(error_of(e));
  return {};
}

kelp::expected<void, std::error_code> replace_file(const fs::path& target, std::string_view text, unsigned mode,
                                                   Flush flush) {
  auto temp = write_temp(target, text, mode, flush);
  if (!temp) return kelp::make_unexpected(temp.error());
  if (::rename(temp->c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp->c_str());
    return kelp::make_unexpected(error_of(e));
  }
  // The new name is in place; a folder that cannot be synced only weakens crash safety.
  if (flush == Flush::to_disk) (void)sync_parent(target);
  return {};
}

kelp::expected<void, std::error_code> create_file(const fs::path& target, std::string_view text, unsigned mode) {
  auto temp = write_temp(target, text, mode);
  if (!temp) return kelp::make_unexpected(temp.error());
  // link, unlike rename, fails when the name is taken: a file another process just created
  // stays as it is.
  const int rc = ::link(temp->c_str(), target.c_str());
  const int e = errno;
  ::unlink(temp->c_str());
  if (rc != 0) return kelp::make_unexpected(error_of(e));
  return sync_parent(target);
}

}  // namespace kelp_platform
