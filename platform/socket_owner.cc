#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <charconv>

namespace kelp_platform {

namespace {

template <class N>
bool parse_number(std::string_view s, N& out, int base) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

bool parse_end(std::string_view text, std::string_view& address, std::uint16_t& port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  address = text.substr(0, colon);
  return parse_number(text.substr(colon + 1), port, 16);
}

struct Netlink {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  ~Netlink() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<unsigned> tcp_socket_uid(TcpEnd self, TcpEnd peer) {
  Netlink link;
  if (link.fd < 0) return std::nullopt;
  // The kernel answers at once; the bound only keeps a broken netlink from holding the caller.
  timeval bound{1, 0};
  ::setsockopt(link.fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  for (const int family : {AF_INET, AF_INET6}) {
    struct {
      nlmsghdr head;
      inet_diag_req_v2 ask;
    } req{};
    req.head.nlmsg_len = sizeof req;
    req.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.head.nlmsg_flags = NLM_F_REQUEST;
    req.ask.sdiag_family = static_cast<std::uint8_t>(family);
    req.ask.sdiag_protocol = IPPROTO_TCP;
    req.ask.idiag_states = ~0u;
    req.ask.id.idiag_sport = htons(self.port);
    req.ask.id.idiag_dport = htons(peer.port);
    const int at = family == AF_INET ? 0 : 3;  // a.b.c.d, or ::ffff:a.b.c.d
    if (family == AF_INET6) req.ask.id.idiag_src[2] = req.ask.id.idiag_dst[2] = htonl(0xFFFF);
    req.ask.id.idiag_src[at] = htonl(self.v4);
    req.ask.id.idiag_dst[at] = htonl(peer.v4);
    req.ask.id.idiag_cookie[0] = req.ask.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(link.fd, &req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
      return std::nullopt;
    alignas(nlmsghdr) char buf[8192];
    const ssize_t n = ::recv(link.fd, buf, sizeof buf, 0);
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
    const auto* head = reinterpret_cast<const nlmsghdr*>(buf);
    if (!NLMSG_OK(head, static_cast<unsigned>(n))) return std::nullopt;
    if (head->nlmsg_type == SOCK_DIAG_BY_FAMILY && head->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(head));
      if (ntohs(msg->id.idiag_sport) == self.port && ntohs(msg->id.idiag_dport) == peer.port) return msg->idiag_uid;
    }
    // NLMSG_ERROR: no such socket in this family; try the next.
  }
  return std::nullopt;
}

std::optional<TcpTableRow> parse_tcp_table_row(std::string_view line) {
  std::array<std::string_view, 8> f{};
  std::size_t n = 0;
  while (n < f.size()) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty()) return std::nullopt;
    const std::size_t sp = std::min(line.find(' '), line.size());
    f[n++] = line.substr(0, sp);
    line.remove_prefix(sp);
  }
  TcpTableRow r;
  std::string_view remote_address;
  if (!parse_end(f[1], r.local_address, r.local_port) || !parse_end(f[2], remote_address, r.remote_port) ||
      !parse_number(f[3], r.state, 16) || !parse_number(f[7], r.uid, 10))
    return std::nullopt;
  return r;
}

}  // namespace kelp_platform
