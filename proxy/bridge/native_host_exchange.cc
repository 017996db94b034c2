#include "proxy/bridge/native_host_exchange.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/socket_owner.h"
#include "proxy/bridge/admin_token.h"
#include "text/unicode.h"

extern char** environ;

namespace kelp_proxy::native_host {

namespace {

constexpr int kConnectMs = 2000;
constexpr int kProbeMs = 500;
constexpr int kReadSeconds = 120;

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Connects `s` to 127.0.0.1:`port` within `ms`, leaving it blocking.
bool connect_within(const Socket& s, std::uint16_t port, int ms) {
  if (s.fd() < 0) return false;
  const int flags = ::fcntl(s.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(s.fd(), F_SETFL, flags | O_NONBLOCK) != 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{s.fd(), POLLOUT, 0};
    int r;
    do r = ::poll(&p, 1, ms);
    while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  return ::fcntl(s.fd(), F_SETFL, flags) == 0;
}

std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

std::uint16_t local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

template <class N>
bool parse_number(std::string_view s, N& out, int base) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size();
}


// Addresses at which a listener takes a connection to 127.0.0.1, as the tables print them on a
// little-endian machine: 127.0.0.1 and any, in IPv4 and in IPv6 (IPv4-mapped and any).
bool takes_loopback(std::string_view addr) {
  return addr == "0100007F" || addr == "00000000" || addr == "00000000000000000000000000000000" ||
         addr == "0000000000000000FFFF00000100007F";
}

}  // namespace

bool port_owned_by(std::string_view tcp, std::string_view tcp6, std::uint16_t port, std::uint16_t local_port,
                   unsigned uid) {
  bool any_listener = false, listeners_ours = true;
  for (const std::string_view table : {tcp, tcp6}) {
    std::optional<bool> decided;
    kelp_platform::for_each_tcp_row(table, [&](const kelp_platform::TcpTableRow& row) {
      if (row.local_port != port) return true;
      // The very socket that took our connection decides when the table lists it.
      if (local_port != 0 && row.remote_port == local_port && row.state != kelp_platform::kTcpListen) {
        decided = row.uid == uid;
        return false;
      }
      if (row.state == kelp_platform::kTcpListen && takes_loopback(row.local_address)) {
        any_listener = true;
        listeners_ours = listeners_ours && row.uid == uid;
      }
      return true;
    });
    if (decided) return *decided;
  }
  return any_listener && listeners_ours;
}

std::optional<std::pair<std::uint16_t, std::string>> parse_response(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view head = bytes.substr(0, end);
  if (!kelp_text::unicode::valid_utf8(head)) return std::nullopt;
  std::istringstream words{std::string(head)};
  std::string version, status_word;
  if (!(words >> version >> status_word)) return std::nullopt;
  std::uint16_t status = 0;
  if (!parse_number(std::string_view(status_word), status, 10)) return std::nullopt;
  const std::string_view rest = bytes.substr(end + 4);
  bool chunked = false;
  for (std::size_t at = 0; at <= head.size();) {
    const std::size_t nl = std::min(head.find('\n', at), head.size());
    std::string_view line = head.substr(at, nl - at);
    at = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string l = lower(line);
    if (l.starts_with("transfer-encoding:") && l.find("chunked") != std::string::npos) chunked = true;
  }
  if (!chunked) return std::pair{status, std::string(rest)};
  auto body = dechunk(rest);
  if (!body) return std::nullopt;
  return std::pair{status, std::move(*body)};
}

std::optional<std::string> dechunk(std::string_view bytes) {
  std::string body;
  for (;;) {
    if (bytes.size() < 2) return std::nullopt;
    const std::size_t eol = bytes.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view size_line = bytes.substr(0, eol);
    if (!kelp_text::unicode::valid_utf8(size_line)) return std::nullopt;
    size_line = trim(size_line.substr(0, size_line.find(';')));
    std::uint64_t size = 0;
    if (!parse_number(size_line, size, 16)) return std::nullopt;
    bytes.remove_prefix(eol + 2);
    if (size == 0) return body;
    if (bytes.size() < size) return std::nullopt;
    body.append(bytes.substr(0, size));
    bytes.remove_prefix(size);
    if (bytes.size() < 2) return std::nullopt;
    bytes.remove_prefix(2);
  }
}

std::optional<unsigned> accepting_uid(std::uint16_t port, std::uint16_t local_port) {
  return kelp_platform::tcp_socket_uid({INADDR_LOOPBACK, port}, {INADDR_LOOPBACK, local_port});
}

namespace {

// Whether the socket that took our connection `s` to 127.0.0.1:`port` is this account's.
bool taken_by_us(const Socket& s, std::uint16_t port) {
  const std::uint16_t from = local_port(s.fd());
  const std::optional<unsigned> owner = accepting_uid(port, from);
  return owner ? *owner == ::geteuid()
               : port_owned_by(read_text("/proc/net/tcp"), read_text("/proc/net/tcp6"), port, from, ::geteuid());
}

}  // namespace

std::optional<bool> listener_is_ours(std::uint16_t port) {
  Socket s;
  if (!connect_within(s, port, kConnectMs)) return std::nullopt;
  return taken_by_us(s, port);
}

Outcome exchange(const Target& target, std::string_view method, std::string_view path, const std::string& body) {
  Outcome out;
  auto token = admin::load_or_create_token(target.paths.data_dir);
  if (!token) {
    out.kind = Outcome::Kind::no_token;
    return out;
  }
  const std::uint16_t port = target.port();
  Socket s;
  if (!connect_within(s, port, kConnectMs)) return out;
  if (!taken_by_us(s, port)) return out;
  timeval tv{kReadSeconds, 0};
  if (::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return out;
  std::string head;
  head.reserve(256 + token->size());
  head.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  head.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
  head.append("Authorization: Bearer ").append(*token).append("\r\n");
  head.append("Content-Type: application/json\r\n");
  head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  head.append("Connection: close\r\n\r\n");
  if (!send_all(s.fd(), head) || !send_all(s.fd(), body)) return out;
  std::string answer;
  std::array<char, 65536> buf{};
  for (;;) {
    const ssize_t r = ::recv(s.fd(), buf.data(), buf.size(), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return out;  // a read time-out included
    }
    if (r == 0) break;
    answer.append(buf.data(), static_cast<std::size_t>(r));
  }
  auto parsed = parse_response(answer);
  if (!parsed) return out;
  out.kind = Outcome::Kind::answered;
  out.status = parsed->first;
  out.body = std::move(parsed->second);
  return out;
}

kelp::expected<bool, std::string> open_app(const Target& target) {
  {
    Socket probe;
    if (connect_within(probe, target.port(), kProbeMs)) return false;
  }
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return kelp::make_unexpected("/proc/self/exe: " + ec.message());

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // nothing of the browser's beyond the streams
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string exe = self.string();
  char* argv[] = {exe.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return kelp::make_unexpected(exe + ": " + std::strerror(rc));
  return true;
}

}  // namespace kelp_proxy::native_host
