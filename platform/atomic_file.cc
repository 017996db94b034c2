#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kelp_platform {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

}  // namespace

kelp::expected<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                   const std::filesystem::path& temp,
                                                   std::string_view text, unsigned mode) {
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return kelp::unexpected(last_error());
  // A leftover temporary file keeps its old mode through O_CREAT; set ours.
  if (::fchmod(fd.get(), mode) != 0) return kelp::unexpected(last_error());
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kelp::unexpected(last_error());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return kelp::unexpected(last_error());
  if (::close(fd.release()) != 0) return kelp::unexpected(last_error());
  if (::rename(temp.c_str(), target.c_str()) != 0) return kelp::unexpected(last_error());
  // The rename itself lives in the folder; without this a crash can bring back the old name.
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
  return {};
}

}  // namespace kelp_platform
