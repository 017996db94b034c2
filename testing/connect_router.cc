#include "testing/connect_router.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace kelp_testing {

struct ConnectRouter::Impl {
  int listener = -1;
  std::uint16_t port = 0;
  std::uint16_t target = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex mu;
  std::vector<std::thread> tunnels;  // guarded by mu
  std::vector<std::string> seen;     // guarded by mu
  int refuse = 0;                    // guarded by mu

  void serve(int client) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(client);
        return;
      }
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos || !head.starts_with("CONNECT ")) {
      static constexpr char kRefused[] = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
      (void)::send(client, kRefused, sizeof kRefused - 1, MSG_NOSIGNAL);
      ::close(client);
      return;
    }
    bool refused = false;
    {
      std::lock_guard lock(mu);
      seen.push_back(head.substr(8, head.find(' ', 8) - 8));
      refused = refuse > 0;
      if (refused) --refuse;
    }
    const int upstream = refused ? -1 : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(target);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      static constexpr char kBad[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      (void)::send(client, kBad, sizeof kBad - 1, MSG_NOSIGNAL);
      if (upstream >= 0) ::close(upstream);
      ::close(client);
      return;
    }
    // Pieces go on as they come: with Nagle's wait on a relay, each small answer waited for the
    // peer's delayed acknowledgement, which put tens of milliseconds under every exchange.
    const int on = 1;
    (void)::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    (void)::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    static constexpr char kOk[] = "HTTP/1.1 200 Connection Established\r\n\r\n";
    (void)::send(client, kOk, sizeof kOk - 1, MSG_NOSIGNAL);
    const std::string early = head.substr(end + 4);  // bytes the client sent after the head
    if (!early.empty()) (void)::send(upstream, early.data(), early.size(), MSG_NOSIGNAL);
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    while (!stopping) {
      if (::poll(fds, 2, 100) < 0) break;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) closed = true;
      }
      if (closed) break;
    }
    ::close(upstream);
    ::close(client);
  }
};

ConnectRouter::ConnectRouter(std::uint16_t target_port) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.target = target_port;
  m.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (m.listener < 0 || ::bind(m.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(m.listener, 64) != 0 || ::getsockname(m.listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  m.port = ntohs(addr.sin_port);
  m.acceptor = std::thread([&m] {
    for (;;) {
      pollfd p{m.listener, POLLIN, 0};
      if (::poll(&p, 1, 100) < 0 || m.stopping) return;
      if (!(p.revents & POLLIN)) continue;
      const int client = ::accept4(m.listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(m.mu);
      m.tunnels.emplace_back([&m, client] { m.serve(client); });
    }
  });
}

ConnectRouter::~ConnectRouter() {
  impl_->stopping = true;
  impl_->acceptor.join();
  std::vector<std::thread> tunnels;
  {
    std::lock_guard lock(impl_->mu);
    tunnels.swap(impl_->tunnels);
  }
  for (std::thread& t : tunnels) t.join();
  ::close(impl_->listener);
}

std::string ConnectRouter::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void ConnectRouter::refuse_next(int n) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse = n;
}

std::vector<std::string> ConnectRouter::targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

}  // namespace kelp_testing
