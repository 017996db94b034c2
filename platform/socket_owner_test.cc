#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kelp_platform {
namespace {

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::uint16_t port_of(int fd, bool local) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len)
            : ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len))
    return 0;
  return ntohs(a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(a).sin_port
                                      : reinterpret_cast<sockaddr_in6&>(a).sin6_port);
}

// A listener on 127.0.0.1 (or on IPv6 any, taking IPv4 as mapped addresses), a client connected to
// it over 127.0.0.1 and the accepted socket.
struct Loopback {
  Fd listener, client, accepted{-1};
  explicit Loopback(bool dual_stack)
      : listener(::socket(dual_stack ? AF_INET6 : AF_INET, SOCK_STREAM, 0)), client(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (dual_stack) {
      int off = 0;
      ::setsockopt(listener.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 any{};
      any.sin6_family = AF_INET6;
      EXPECT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    } else {
      sockaddr_in lo{};
      lo.sin_family = AF_INET;
      lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&lo), sizeof lo), 0);
    }
    EXPECT_EQ(::listen(listener.fd, 1), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_of(listener.fd, true));
    EXPECT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    accepted.fd = ::accept(listener.fd, nullptr, nullptr);
    EXPECT_GE(accepted.fd, 0);
  }
  TcpEnd client_end() const { return {INADDR_LOOPBACK, port_of(client.fd, true)}; }
  TcpEnd server_end() const { return {INADDR_LOOPBACK, port_of(accepted.fd, true)}; }
};

TEST(SocketOwner, TheKernelNamesTheOwnerOfEitherEnd) {
  for (const bool dual_stack : {false, true}) {
    SCOPED_TRACE(dual_stack ? "IPv6 listener taking IPv4" : "IPv4 listener");
    Loopback lo(dual_stack);
    // The client's socket is IPv4 either way; the accepted one is IPv4-mapped IPv6 on a dual-stack
    // listener, which the IPv4 query alone would not find.
    EXPECT_EQ(tcp_socket_uid(lo.client_end(), lo.server_end()), ::getuid());
    EXPECT_EQ(tcp_socket_uid(lo.server_end(), lo.client_end()), ::getuid());
    // Ends that do not belong together name no socket.
    EXPECT_EQ(tcp_socket_uid(lo.client_end(), {INADDR_LOOPBACK, lo.client_end().port}), std::nullopt);
    EXPECT_EQ(tcp_socket_uid({0x7F000002, lo.client_end().port}, lo.server_end()), std::nullopt);
  }
}

TEST(SocketOwner, TableRows) {
  struct Case {
    const char* what;
    std::string line;
    bool parses;
    unsigned local_port, remote_port, state, uid;
  };
  const Case cases[] = {
      {"column names", "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
       false, 0, 0, 0, 0},
      {"IPv4 listener", "   0: 0100007F:2253 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1",
       true, 8787, 0, 0x0A, 1000},
      {"IPv6 connection",
       "   3: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:2253 01 00000000:00000000 "
       "00:00000000 00000000     0        0 4 1",
       true, 40000, 8787, 0x01, 0},
      {"port over 16 bits", "   0: 0100007F:12253 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000", false, 0, 0, 0, 0},
      {"uid not a number", "   0: 0100007F:2253 00000000:0000 0A 00000000:00000000 00:00000000 00000000  x1000", false, 0, 0, 0, 0},
      {"cut short", "   0: 0100007F:2253 00000000:0000 0A", false, 0, 0, 0, 0},
      {"no port", "   0: 0100007F 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000", false, 0, 0, 0, 0},
      {"empty", "", false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const auto row = parse_tcp_table_row(c.line);
    ASSERT_EQ(row.has_value(), c.parses) << c.what;
    if (!row) continue;
    EXPECT_EQ(row->local_port, c.local_port) << c.what;
    EXPECT_EQ(row->remote_port, c.remote_port) << c.what;
    EXPECT_EQ(row->state, c.state) << c.what;
    EXPECT_EQ(row->uid, c.uid) << c.what;
  }
}

TEST(SocketOwner, RowsOfAWholeTableStopWhenAsked) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n"
      "   0: 0100007F:0001 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1\n"
      "garbage\n"
      "   1: 0100007F:0002 00000000:0000 0A 00000000:00000000 00:00000000 00000000  2\n"
      "   2: 0100007F:0003 00000000:0000 0A 00000000:00000000 00:00000000 00000000  3";  // no last line end
  std::vector<unsigned> seen;
  for_each_tcp_row(table, [&](const TcpTableRow& row) {
    seen.push_back(row.uid);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<unsigned>{1, 2, 3}));
  seen.clear();
  for_each_tcp_row(table, [&](const TcpTableRow& row) {
    seen.push_back(row.uid);
    return row.uid < 2;
  });
  EXPECT_EQ(seen, (std::vector<unsigned>{1, 2}));
}

}  // namespace
}  // namespace kelp_platform
