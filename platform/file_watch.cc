#include "platform/file_watch.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace kelp_platform {

std::string_view message(FileChange change) {
  switch (change) {
    case FileChange::Create: return "create";
    case FileChange::Modify: return "modify";
    case FileChange::CloseWrite: return "close-write";
    case FileChange::MovedFrom: return "moved-from";
    case FileChange::MovedTo: return "moved-to";
    case FileChange::Remove: return "remove";
    case FileChange::Attributes: return "attributes";
    case FileChange::Access: return "access";
    case FileChange::Overflow: return "overflow";
  }
  return "unknown";
}

namespace {

// Reads are left out: a watched directory may hold files that are read all the time, and a
// read changes nothing a watcher cares about.
constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR;

std::string system_error(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

bool change_of(std::uint32_t mask, FileChange& out) {
  if (mask & IN_CREATE) out = FileChange::Create;
  else if (mask & IN_MODIFY) out = FileChange::Modify;
  else if (mask & IN_CLOSE_WRITE) out = FileChange::CloseWrite;
  else if (mask & IN_MOVED_FROM) out = FileChange::MovedFrom;
  else if (mask & IN_MOVED_TO) out = FileChange::MovedTo;
  else if (mask & (IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF)) out = FileChange::Remove;
  else if (mask & IN_ATTRIB) out = FileChange::Attributes;
  else if (mask & (IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE)) out = FileChange::Access;
  else return false;
  return true;
}

class InotifyWatcher final : public FileWatcher {
 public:
  InotifyWatcher(int inotify_fd, int stop_fd, FileEventHandler handler)
      : inotify_fd_(inotify_fd), stop_fd_(stop_fd), handler_(std::move(handler)) {}

  ~InotifyWatcher() override {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      // An eventfd write of 1 cannot fail short of a counter overflow.
      [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
      thread_.join();
    }
    ::close(inotify_fd_);
    ::close(stop_fd_);
  }

  void start() {
    thread_ = std::thread([this] { run(); });
  }

  kelp::expected<void, std::string> watch(const std::filesystem::path& dir) override {
    std::lock_guard lock(mu_);
    int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), kMask);
    if (wd < 0) return kelp::make_unexpected(system_error("watch " + dir.string(), errno));
    dirs_[wd] = dir;
    return {};
  }

 private:
  void run() {
    ::pthread_setname_np(::pthread_self(), "file-watch");
    alignas(struct inotify_event) char buf[64 * 1024];
    for (;;) {
      struct pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        handler_(kelp::make_unexpected(system_error("poll", errno)));
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) {
        if (fds[0].revents) {
          handler_(kelp::make_unexpected(std::string("file-change notifier closed")));
          return;
        }
        continue;
      }
      ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        handler_(kelp::make_unexpected(system_error("read file-change events", errno)));
        return;
      }
      dispatch(buf, static_cast<std::size_t>(n));
    }
  }

  void dispatch(const char* buf, std::size_t size) {
    for (std::size_t off = 0; off + sizeof(struct inotify_event) <= size;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      off += sizeof(struct inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        handler_(FileEvent{FileChange::Overflow, {}});
        continue;
      }
      FileChange change;
      if (!change_of(ev->mask, change)) continue;  // IN_IGNORED and the like
      std::filesystem::path dir;
      {
        std::lock_guard lock(mu_);
        auto it = dirs_.find(ev->wd);
        if (it == dirs_.end()) continue;
        dir = it->second;
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) dirs_.erase(it);
      }
      // The kernel pads the name with NULs up to `len`.
      std::size_t name_len = ev->len ? ::strnlen(ev->name, ev->len) : 0;
      FileEvent out{change, {}};
      out.paths.push_back(name_len ? dir / std::string(ev->name, name_len) : dir);
      handler_(out);
    }
  }

  int inotify_fd_;
  int stop_fd_;
  FileEventHandler handler_;
  std::mutex mu_;
  std::map<int, std::filesystem::path> dirs_;
  std::thread thread_;
};

}  // namespace

kelp::expected<std::unique_ptr<FileWatcher>, std::string> make_file_watcher(
    FileEventHandler handler) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return kelp::make_unexpected(system_error("inotify_init1", errno));
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    int err = errno;
    ::close(fd);
    return kelp::make_unexpected(system_error("eventfd", err));
  }
  auto w = std::make_unique<InotifyWatcher>(fd, stop, std::move(handler));
  try {
    w->start();
  } catch (const std::system_error& e) {
    return kelp::make_unexpected(std::string("start the file-watch thread: ") + e.what());
  }
  return std::unique_ptr<FileWatcher>(std::move(w));
}

}  // namespace kelp_platform
