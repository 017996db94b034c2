#include "app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/dirs.h"

namespace kelp_app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLock = "com.kelp.app.lock";
constexpr const char* kSocket = "com.kelp.app.sock";

std::string sys(int err) { return std::system_category().message(err); }

bool address_of(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

int open_lock(const fs::path& dir) {
  return ::open((dir / kLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

}  // namespace

fs::path SingleInstance::folder(const fs::path& fallback) {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') return run;
  return fallback;
}

bool SingleInstance::taken(const fs::path& dir) {
  const int fd = open_lock(dir);
  if (fd < 0) return false;
  const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return busy;
}

kelp::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::claim(const fs::path& dir,
                                                                                  std::function<void()> on_show) {
  if (const std::error_code ec = kelp_platform::make_private_dirs(dir)) return kelp::unexpected(dir.string() + ": " + ec.message());
  const int lock = open_lock(dir);
  if (lock < 0) return kelp::unexpected((dir / kLock).string() + ": " + sys(errno));
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lock);
    return kelp::unexpected(err == EWOULDBLOCK ? std::string("another Kelp is running") : (dir / kLock).string() + ": " + sys(err));
  }
  // Holding the lock, any socket left there is a stale one of an instance that ended.
  const fs::path socket = dir / kSocket;
  ::unlink(socket.c_str());
  sockaddr_un addr;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || !address_of(socket, addr) || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 8) != 0) {
    const std::string why = socket.string() + ": " + sys(errno);
    if (fd >= 0) ::close(fd);
    ::close(lock);
    return kelp::unexpected(why);
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(lock, fd, socket, std::move(on_show)));
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, fs::path socket, std::function<void()> on_show)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_(std::move(socket)), on_show_(std::move(on_show)) {
  thread_ = std::thread([this] { serve(); });
}

SingleInstance::~SingleInstance() {
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the accept below
  thread_.join();
  ::unlink(socket_.c_str());
  ::close(listen_fd_);
  ::close(lock_fd_);
}

void SingleInstance::serve() {
  for (;;) {
    const int peer = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    // Only the same user reaches the socket in a private folder; a peer of another user is
    // refused all the same.
    ucred cred{};
    socklen_t len = sizeof cred;
    char request[8] = {};
    pollfd p{peer, POLLIN, 0};
    const bool same_user = ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
    if (same_user && ::poll(&p, 1, 1000) == 1 && ::read(peer, request, sizeof request - 1) > 0 &&
        std::strncmp(request, "show\n", 5) == 0) {
      on_show_();
      (void)!::write(peer, "ok\n", 3);
    }
    ::close(peer);
  }
}

bool SingleInstance::ask_to_show(const fs::path& dir, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  sockaddr_un addr;
  if (!address_of(dir / kSocket, addr)) return false;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      char answer[4] = {};
      pollfd p{fd, POLLIN, 0};
      const int left = static_cast<int>(std::max<std::int64_t>(
          1, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count()));
      const bool said = ::write(fd, "show\n", 5) == 5 && ::poll(&p, 1, left) == 1 && ::read(fd, answer, 3) == 3 &&
                        std::strncmp(answer, "ok\n", 3) == 0;
      ::close(fd);
      return said;
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= until) return false;
    ::usleep(20 * 1000);  // the first instance has the lock but does not listen yet
  }
}

}  // namespace kelp_app
