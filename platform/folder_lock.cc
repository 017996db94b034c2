#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "platform/dirs.h"

namespace kelp_platform {
namespace {

namespace fs = std::filesystem;

std::error_code error_of(int e) { return {e, std::generic_category()}; }

// An open lock file; flock locks belong to the open file, so two opens in one process conflict
// like two processes do.
kelp::expected<int, std::error_code> open_lock_file(const fs::path& folder, const std::string& name) {
  if (auto ec = make_private_dirs(folder)) return kelp::make_unexpected(ec);
  const fs::path file = folder / name;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return kelp::make_unexpected(error_of(errno));
  return fd;
}

// The locks this process holds without waiting, by lock file. The process id guards against a
// child made by fork, which copies this map but holds none of the locks.
struct Held {
  std::mutex mu;
  std::map<std::pair<dev_t, ino_t>, std::weak_ptr<FolderLock>> locks;
  pid_t pid = 0;
};

Held& held() {
  static Held* h = new Held;  // never destroyed: locks may be released during exit
  return *h;
}

}  // namespace

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the file releases the lock
}

kelp::expected<std::shared_ptr<FolderLock>, std::error_code> FolderLock::try_hold(const fs::path& folder,
                                                                                const std::string& name) {
  auto fd = open_lock_file(folder, name);
  if (!fd) return kelp::make_unexpected(fd.error());
  struct stat st {};
  if (::fstat(*fd, &st) != 0) {
    const int e = errno;
    ::close(*fd);
    return kelp::make_unexpected(error_of(e));
  }
  Held& h = held();
  std::lock_guard lock(h.mu);
  if (h.pid != ::getpid()) {
    h.locks.clear();
    h.pid = ::getpid();
  }
  const auto id = std::make_pair(st.st_dev, st.st_ino);
  if (auto it = h.locks.find(id); it != h.locks.end()) {
    if (auto mine = it->second.lock()) {
      ::close(*fd);
      return mine;
    }
  }
  while (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int e = errno == EWOULDBLOCK ? EAGAIN : errno;
    ::close(*fd);
    return kelp::make_unexpected(error_of(e));
  }
  auto out = std::shared_ptr<FolderLock>(new FolderLock(*fd));
  h.locks[id] = out;
  return out;
}

kelp::expected<std::unique_ptr<FolderLock>, std::error_code> FolderLock::wait_for(const fs::path& folder,
                                                                                 const std::string& name) {
  auto fd = open_lock_file(folder, name);
  if (!fd) return kelp::make_unexpected(fd.error());
  while (::flock(*fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int e = errno;
    ::close(*fd);
    return kelp::make_unexpected(error_of(e));
  }
  return std::unique_ptr<FolderLock>(new FolderLock(*fd));
}

}  // namespace kelp_platform
